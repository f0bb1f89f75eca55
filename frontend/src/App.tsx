// The application shell page: shows who answers on the native side.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "./native/shell";

type Identity = { name: string; version: string; identifier: string };

export function App() {
  const [identity, setIdentity] = useState<Identity | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    Promise.all([
      invoke<string>("plugin:app|name"),
      invoke<string>("plugin:app|version"),
      invoke<string>("plugin:app|identifier"),
    ]).then(
      ([name, version, identifier]) => setIdentity({ name, version, identifier }),
      (reason) => setError(String(reason)),
    );
  }, []);

  return (
    <main class="shell">
      <h1>TaVo Remote</h1>
      {identity && (
        <p class="identity">
          <span data-testid="app-name">{identity.name}</span>{" "}
          <span data-testid="app-version">{identity.version}</span>{" "}
          <span class="identifier" data-testid="app-identifier">{identity.identifier}</span>
        </p>
      )}
      {error && (
        <p class="error" role="alert" data-testid="app-error">
          {error}
        </p>
      )}
    </main>
  );
}
