// The limit of the account devices benchmark: the least a Preact page does to show the
// account's devices. It reads the saved `list_cloud_mesh_nodes` answer from a static file
// and renders the rows the devices section renders (the same markup, English texts), with
// the element calls the page's compiled JSX makes, from an empty list at each turn.
// Served as it is, preact from node_modules through the page's import map.
import { render } from "preact";
import { jsx, jsxs } from "preact/jsx-runtime";

const query = new URLSearchParams(location.search);
const self = query.get("self") ?? "";

// A row's button would connect it; here it only counts.
let connects = 0;
const connect = (node) => (connects += node ? 1 : 0);

function details(node) {
  return [
    node.os_platform ?? "",
    node.online === true ? "online" : "offline",
    node.requires_pin === true ? "code required" : "",
    node.device_id === self ? "this device" : "",
  ]
    .filter(Boolean)
    .join(" · ");
}

function Row({ node }) {
  return jsxs("li", {
    "data-testid": "account-host",
    "data-host-id": node.device_id,
    children: [
      jsx("span", { class: "host-name", children: node.display_name || node.device_id }),
      jsx("span", { class: "muted", children: details(node) }),
      node.device_id === self
        ? null
        : jsx("button", { type: "button", "data-testid": "account-connect", onClick: () => connect(node), children: "Connect" }),
    ],
  });
}

function List({ nodes }) {
  return jsx("ul", { class: "host-list", children: nodes.map((node) => jsx(Row, { node }, node.device_id)) });
}

// The empty list first; then, at each turn, the answer's devices until their frame is
// painted (the benchmark's instrument counts the sample), and none again.
const root = document.getElementById("devices");
render(jsx(List, { nodes: [] }), root);
window.__limitTurn = async () => {
  const samples = window.__paintBench.samples.length;
  const nodes = await (await fetch("answer.json")).json();
  render(jsx(List, { nodes }), root);
  for (let i = 0; i < 500 && window.__paintBench.samples.length === samples; i++) await new Promise((resolve) => setTimeout(resolve, 20));
  render(jsx(List, { nodes: [] }), root);
};
