import { useEffect, useRef } from "react";

const STEP = 10;
const RADIUS = 1.6;

interface Dot {
  x: number;
  y: number;
  phase: number;
  speed: number;
}

function tri(t: number) {
  const f = t - Math.floor(t);
  return f < 0.5 ? f * 2 : 2 - f * 2;
}

/** Decoration: a canvas of twinkling dots over its parent, rebuilt on resize. */
export function DotGridBackground() {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const canvas = ref.current;
    const ctx = canvas?.getContext?.("2d");
    if (!canvas || !ctx) return;
    let dots: Dot[] = [];
    let frame = 0;
    const styles = getComputedStyle(document.documentElement);
    const dotColour = styles.getPropertyValue("--color-neutral-400").trim() || "#a3a3a3";
    const glowColour = styles.getPropertyValue("--color-sky-400").trim() || "#38bdf8";
    const build = () => {
      const { width, height } = canvas.parentElement!.getBoundingClientRect();
      canvas.width = width;
      canvas.height = height;
      dots = [];
      for (let row = 0, y = STEP / 2; y < height; row++, y += STEP)
        for (let x = row % 2 ? STEP : STEP / 2; x < width; x += STEP)
          dots.push({ x, y, phase: Math.random(), speed: 0.3 + Math.random() * 1.3 });
    };
    const draw = (t: number) => {
      ctx.clearRect(0, 0, canvas.width, canvas.height);
      for (const d of dots) {
        const b = 0.25 + 0.55 * tri(d.phase + (t / 1000) * d.speed * 0.25);
        ctx.globalAlpha = b;
        ctx.shadowBlur = b > 0.6 ? 6 : 0;
        ctx.shadowColor = glowColour;
        ctx.fillStyle = b > 0.6 ? glowColour : dotColour;
        ctx.beginPath();
        ctx.arc(d.x, d.y, RADIUS, 0, Math.PI * 2);
        ctx.fill();
      }
      frame = requestAnimationFrame(draw);
    };
    build();
    frame = requestAnimationFrame(draw);
    window.addEventListener("resize", build);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener("resize", build);
    };
  }, []);
  return <canvas ref={ref} aria-hidden className="pointer-events-none absolute inset-0 h-full w-full" />;
}
