import { createRoot } from "react-dom/client";
import { App } from "./App";
import "./index.css";

// No StrictMode: its doubled effects would run the start-up sequence (and its
// minutes-long hardware check) twice in development builds.
createRoot(document.getElementById("root")!).render(<App />);
