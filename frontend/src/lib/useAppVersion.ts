import { useEffect, useState } from "react";
import { getVersion } from "./host";

/** The application version, `placeholder` until the shell answers. */
export function useAppVersion(placeholder = "..."): string {
  const [version, setVersion] = useState(placeholder);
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
