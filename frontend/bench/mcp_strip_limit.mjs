// The limit of the agents' strip benchmark: the least a Preact page does to show the
// control states. It reads the saved `get_mcp_control_states` answer from a static file
// and renders the rows the main window's strip renders (the same markup, English texts),
// with the element calls the page's compiled JSX makes, from an empty strip at each turn.
// Served as it is, preact from node_modules through the page's import map.
import { render } from "preact";
import { jsx, jsxs } from "preact/jsx-runtime";

const MODES = { view: "view", background: "background", operate: "operate" };
const HOLDERS = { none: "nobody", agent: "agent", human: "you" };

// A row's button would pause or resume its host; here it only counts.
let clicks = 0;

function Row({ state }) {
  const paused = state.paused === true;
  const lease = typeof state.mode_lease_remaining_ms === "number" ? `lease ${Math.ceil(state.mode_lease_remaining_ms / 1000)} s` : "no lease";
  return jsxs("li", {
    "data-testid": "mcp-state",
    "data-host-id": state.host_id,
    "data-paused": paused ? "true" : "false",
    children: [
      jsx("span", { class: "host-name", children: state.host_id }),
      jsxs("span", {
        class: "muted",
        "data-testid": "mcp-state-facts",
        children: ["mode", ": ", MODES[state.mode] ?? state.mode, " · ", "held by", ": ", HOLDERS[state.holder] ?? state.holder, " ·", " ", lease],
      }),
      jsx("span", { class: paused ? "mcp-paused" : "muted", children: paused ? "paused" : "running" }),
      jsx("button", { type: "button", "data-testid": "mcp-state-toggle", onClick: () => clicks++, children: paused ? "Resume" : "Pause" }),
    ],
  });
}

function Strip({ states }) {
  return jsxs("section", {
    class: "mcp-strip",
    "data-testid": "mcp-strip",
    "aria-label": "AI agents",
    children: [
      jsx("strong", { children: "AI agents" }),
      states.length === 0
        ? jsx("span", { class: "muted", "data-testid": "mcp-strip-empty", children: "No agent holds a host" })
        : jsx("ul", { class: "mcp-rows", children: states.map((state) => jsx(Row, { state }, state.host_id)) }),
      jsx("button", { type: "button", class: "mcp-pause-all", "data-testid": "mcp-pause-all", children: "Pause all agents" }),
      jsx("span", { class: "muted mcp-key", children: "Ctrl/Cmd + Alt + Shift + P pauses all" }),
    ],
  });
}

// The empty strip first; then, at each turn, the answer's rows until their frame is
// painted (the benchmark's instrument counts the sample), and none again.
const root = document.getElementById("strip");
render(jsx(Strip, { states: [] }), root);
window.__limitTurn = async () => {
  // As the app's page, which has been the front tab for a while when its answer comes: a
  // tab just brought to the front makes its first frames late.
  for (let i = 0; i < 10; i++) await new Promise((resolve) => requestAnimationFrame(resolve));
  const samples = window.__paintBench.samples.length;
  const states = await (await fetch("answer.json")).json();
  render(jsx(Strip, { states }), root);
  for (let i = 0; i < 500 && window.__paintBench.samples.length === samples; i++) await new Promise((resolve) => setTimeout(resolve, 20));
  render(jsx(Strip, { states: [] }), root);
};
