// Start at login and the gamepad drivers come with the settings work.
export function SettingsView() {
  return (
    <div className="flex flex-col gap-6">
      <h2 className="text-xl">Settings</h2>
    </div>
  );
}
