function parts(v: string): number[] {
  return v
    .replace(/^[vV]/, "")
    .split(".")
    .map((p) => {
      const m = /^\d+/.exec(p);
      return m ? Number(m[0]) : 0;
    });
}

/** 1 when a is newer, -1 when b is newer, 0 when equal ("v1.2" = "1.2.0"; "1.2.3-beta" = "1.2.3"). */
export function compareVersions(a: string, b: string): number {
  const pa = parts(a);
  const pb = parts(b);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = pa[i] ?? 0;
    const y = pb[i] ?? 0;
    if (x !== y) return x > y ? 1 : -1;
  }
  return 0;
}
