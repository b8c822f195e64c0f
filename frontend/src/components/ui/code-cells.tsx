import { cn } from "../../lib/utils";

/** A read-only row of one-character cells, split into groups. */
export function CodeCells({ value, groups, label }: { value: string; groups: number[]; label: string }) {
  let at = 0;
  return (
    <div role="group" aria-label={label} className="flex items-center justify-center gap-3">
      {groups.map((n, g) => {
        const start = at;
        at += n;
        return (
          <div key={g} className="flex gap-1.5">
            {Array.from({ length: n }, (_, i) => (
              <input
                key={i}
                readOnly
                tabIndex={-1}
                aria-label={`${label} character ${start + i + 1}`}
                value={value[start + i] ?? ""}
                className={cn(
                  "size-10 rounded-md border border-input bg-transparent text-center font-mono text-lg",
                )}
              />
            ))}
          </div>
        );
      })}
    </div>
  );
}
