/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** https:// origin of the backend's host API (derived from QUILLORY_BACKEND_ENDPOINT). */
  readonly VITE_BACKEND_ORIGIN: string;
  /** https:// origin of the enrolment service. */
  readonly VITE_ENROLMENT_ORIGIN: string;
}
