// The account's device lists against the user's own changes: a refresh that read the
// account or the private cloud before the user signed out, cleared or set the node shows
// nothing of what it read; the next one shows the new state.
import assert from "node:assert/strict";
import { test } from "node:test";
import { FakeClock } from "./fakeClock.mjs";
import { loadTs } from "./loadTs.mjs";

const { AccountFlow } = await loadTs("src/screens/shared/accountFlow.ts");
const { ConnectFlow } = await loadTs("src/screens/shared/connectFlow.ts");
const { AppStore, initialAppState } = await loadTs("src/screens/shared/store.ts");

const SIGNED_IN = { signed_in: true, email: "a@x", cloud_url: "https://cloud.test", device_id: "me", trust_mode: "trusted" };
const SIGNED_OUT = { signed_in: false, device_id: "me" };
const NODE_ON = { enabled: true, ws_url: "wss://node.test", has_key: true, peer_code: "123456789", device_id: "me" };
const NODE_OFF = { enabled: false, ws_url: "", has_key: false, peer_code: "123456789", device_id: "me" };
const NODE_NEW = { ...NODE_ON, ws_url: "wss://other-node.test" };

/// An account flow whose native answers come from `state` at the time of the call.
/// `heldRefresh()` starts a refresh whose reads of the account and the node answer only
/// when its `release()` is called; calls made meanwhile answer at once.
function newAccount(state) {
  const clock = new FakeClock();
  const store = new AppStore(initialAppState({ view: { view: "main" }, language: "en-US", theme: "light", isPhone: false }), () => {});
  let gate = null;
  const held = new Set(["get_account_session", "get_private_cloud_config"]);
  const call = async (name) => {
    const answer = structuredClone(state[name] ?? null);
    const wait = held.has(name) ? gate : null;
    if (wait) await wait;
    return answer;
  };
  const flow = new ConnectFlow({ call, store, now: () => clock.now(), scan: async () => {} });
  const account = new AccountFlow({ call, store, flow, clock, wallNow: () => clock.now(), readHostStatus: async () => {} });
  return {
    store,
    account,
    heldRefresh: () => {
      let release;
      gate = new Promise((r) => (release = r));
      const done = account.refreshDevices();
      gate = null;
      return { release: () => (release(), done) };
    },
  };
}

const shown = (store) => ({
  signedIn: store.state.account?.signedIn === true,
  node: store.state.privateCloud?.enabled ? store.state.privateCloud.wsUrl : null,
  devices: store.state.meshNodes.map((n) => n.deviceId),
  peers: store.state.privateCloudPeers.map((n) => n.deviceId),
});

const cases = [
  {
    what: "the node cleared",
    before: { get_account_session: SIGNED_OUT, get_private_cloud_config: NODE_ON, list_private_cloud_peers: [{ device_id: "peer-1" }] },
    change: async (a, state) => {
      state.get_private_cloud_config = NODE_OFF;
      state.list_private_cloud_peers = [];
      state.clear_private_cloud_config = NODE_OFF;
      await a.account.clearPrivateCloud();
    },
    after: { signedIn: false, node: null, devices: [], peers: [] },
  },
  {
    what: "another node set",
    before: { get_account_session: SIGNED_OUT, get_private_cloud_config: NODE_ON, list_private_cloud_peers: [{ device_id: "peer-1" }] },
    change: async (a, state) => {
      state.get_private_cloud_config = NODE_NEW;
      state.list_private_cloud_peers = [{ device_id: "peer-2" }];
      state.set_private_cloud_config = NODE_NEW;
      await a.account.setPrivateCloud("wss://other-node.test", "a-node-key-1234");
    },
    after: { signedIn: false, node: "wss://other-node.test", devices: [], peers: ["peer-2"] },
  },
  {
    what: "the account signed out",
    before: { get_account_session: SIGNED_IN, get_private_cloud_config: NODE_OFF, list_cloud_mesh_nodes: [{ device_id: "desk-1" }] },
    change: async (a, state) => {
      state.get_account_session = SIGNED_OUT;
      state.list_cloud_mesh_nodes = [];
      state.sign_out_account = SIGNED_OUT;
      await a.account.signOut();
    },
    after: { signedIn: false, node: null, devices: [], peers: [] },
  },
];

for (const c of cases) {
  test(`a refresh that began before ${c.what} shows nothing it read`, async () => {
    const state = { ...c.before };
    const a = newAccount(state);
    await a.account.refreshDevices();
    const first = shown(a.store);
    assert.ok(first.devices.length + first.peers.length > 0);

    const stale = a.heldRefresh();
    await c.change(a, state);
    await stale.release();
    assert.deepEqual(shown(a.store), c.after);
    // The next refresh reads the new state.
    await a.account.refreshDevices();
    assert.deepEqual(shown(a.store), c.after);
  });
}
