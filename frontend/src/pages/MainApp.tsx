import { useEffect } from "react";
import { invoke } from "../lib/host";

// Scaffold: hands over from the splash at once; the start-up sequence replaces this.
export function MainApp() {
  useEffect(() => {
    invoke("mark_frontend_loaded").catch((e) => console.error("mark_frontend_loaded failed:", e));
  }, []);
  return <div data-testid="main-app">Quillory Streamer</div>;
}
