import { lazy, Suspense } from "react";
import { BrowserRouter, Route, Routes } from "react-router";
import { ThemeSync } from "./components/ThemeSync";

// Each window loads only its own view's code: the splash and the notifications
// pop-up never parse the main window's dashboard, enrolment and update code.
const SplashPage = lazy(() => import("./pages/SplashPage").then((m) => ({ default: m.SplashPage })));
const NotificationsWindow = lazy(() =>
  import("./pages/NotificationsWindow").then((m) => ({ default: m.NotificationsWindow })),
);
const MainApp = lazy(() => import("./pages/MainApp").then((m) => ({ default: m.MainApp })));

export function AppRoutes() {
  return (
    <>
      <ThemeSync />
      <Suspense fallback={null}>
        <Routes>
          <Route path="/splashscreen" element={<SplashPage />} />
          <Route path="/notifications" element={<NotificationsWindow />} />
          <Route path="/*" element={<MainApp />} />
        </Routes>
      </Suspense>
    </>
  );
}

export function App() {
  return (
    <BrowserRouter>
      <AppRoutes />
    </BrowserRouter>
  );
}
