import { useEffect, useState } from "react";
import { getVersion } from "./host";

/** The application version, "..." until the shell answers. */
export function useAppVersion(): string {
  const [version, setVersion] = useState("...");
  useEffect(() => {
    let live = true;
    getVersion()
      .then((v) => live && setVersion(v))
      .catch((e) => console.error("Failed to get app version:", e));
    return () => {
      live = false;
    };
  }, []);
  return version;
}
