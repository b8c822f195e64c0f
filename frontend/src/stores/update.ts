import { create } from "zustand";

// The update flow's store. The start-up sequence drives these four actions; their
// bodies (version check, download, install) come with the update-flow work.
interface UpdateState {
  initializeState(): Promise<void>;
  setupEventListeners(): Promise<void>;
  startPeriodicChecks(): void;
  stopPeriodicChecks(): void;
}

export const useUpdateStore = create<UpdateState>()(() => ({
  async initializeState() {},
  async setupEventListeners() {},
  startPeriodicChecks() {},
  stopPeriodicChecks() {},
}));
