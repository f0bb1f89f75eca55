import { render } from "preact";
import { App } from "./App";
import { BootErrorBoundary, confirmHotUiHealthy } from "./native/bootGuard";
import "./main.css";

const root = document.getElementById("root")!;
render(
  <BootErrorBoundary>
    <App />
  </BootErrorBoundary>,
  root,
);
void confirmHotUiHealthy(root);
