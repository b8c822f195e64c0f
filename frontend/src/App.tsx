import { BrowserRouter, Route, Routes } from "react-router";
import { ThemeSync } from "./components/ThemeSync";
import { MainApp } from "./pages/MainApp";
import { NotificationsWindow } from "./pages/NotificationsWindow";
import { SplashPage } from "./pages/SplashPage";

export function AppRoutes() {
  return (
    <>
      <ThemeSync />
      <Routes>
        <Route path="/splashscreen" element={<SplashPage />} />
        <Route path="/notifications" element={<NotificationsWindow />} />
        <Route path="/*" element={<MainApp />} />
      </Routes>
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
