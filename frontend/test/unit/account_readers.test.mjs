// The cloud commands' answers as the account screens read them, their payloads, and the
// mapping of their refusals.
import assert from "node:assert/strict";
import { test } from "node:test";
import { loadTs } from "./loadTs.mjs";

const cloud = await loadTs("src/native/cloud.ts");
const { buildCommandArgs } = await loadTs("src/native/args.ts");
const { mapNativeError } = await loadTs("src/native/errors.ts");

// Just after a sign-in the agent has not reached the cloud yet, and has no failure to tell.
test("the cloud connection is up, down with its reason, or still being made", () => {
  const cases = [
    [{ signed_in: true, cloud_online: true }, "account.cloudOnline"],
    [{ signed_in: true, cloud_online: true, cloud_error: "stale" }, "account.cloudOnline"],
    [{ signed_in: true, cloud_online: false, cloud_error: "signal connect failed: refused" }, "account.cloudOffline"],
    [{ signed_in: true, cloud_online: false }, "account.cloudConnecting"],
    [{ signed_in: true, cloud_online: false, cloud_error: null }, "account.cloudConnecting"],
  ];
  for (const [answer, key] of cases) assert.equal(cloud.cloudStateKey(cloud.readAccount(answer)), key, JSON.stringify(answer));
});

test("the account view keeps its texts as texts and never reads a token", () => {
  const view = cloud.readAccount({
    signed_in: true,
    email: "a@example.test",
    display_name: "<img src=x onerror=alert(1)>",
    avatar: "https://cdn.example.test/a.png",
    cloud_url: " https://cloud.example.test ",
    device_id: "dev-1",
    access_token: "secret",
    refresh_token: "secret",
    cloud_online: false,
    cloud_error: "LEASE_INVALID: the lease names another device",
    trust_mode: "temporary",
    temp_idle_timeout_mins: 7,
  });
  assert.deepEqual(view, {
    signedIn: true,
    email: "a@example.test",
    displayName: "<img src=x onerror=alert(1)>",
    avatar: "https://cdn.example.test/a.png",
    cloudUrl: "https://cloud.example.test",
    deviceId: "dev-1",
    cloudOnline: false,
    cloudError: "LEASE_INVALID: the lease names another device",
    trustMode: "temporary",
    tempIdleTimeoutMins: 7,
  });
  assert.ok(!JSON.stringify(view).includes("secret"));
  for (const hostile of [null, 3, "x", [], { signed_in: "true", trust_mode: 1, temp_idle_timeout_mins: "9", cloud_url: "  " }]) {
    assert.deepEqual(cloud.readAccount(hostile), cloud.SIGNED_OUT, JSON.stringify(hostile));
  }
});

test("sign-in flows, scans, devices, relays and the private cloud read only typed values", () => {
  const sso = cloud.readSignInChallenge({ ticket_id: "t1", status: "approved", expires_at_ms: 5000, verification_code: "ABCD", approved_email: "a@x", session: { signed_in: true } });
  assert.equal(sso.id, "t1");
  assert.equal(sso.who, "a@x");
  assert.equal(sso.session.signedIn, true);
  const qr = cloud.readSignInChallenge({ qr_id: "q1", qr_uri: "tavoremote://qrlogin?id=q1", status: "scanned", scanner_name: "Phone", session: null });
  assert.deepEqual([qr.id, qr.qrUri, qr.who, qr.session], ["q1", "tavoremote://qrlogin?id=q1", "Phone", null]);

  assert.deepEqual(cloud.readScannedDesktop({ qr_uri: "u", desktop_name: "Office", os_platform: "linux", cloud_url: "https://other", cloud_skipped: true }), {
    qrUri: "u",
    desktopName: "Office",
    osPlatform: "linux",
    cloudUrl: "https://other",
    otherCloud: true,
  });
  assert.equal(cloud.readScannedDesktop({ cloud_skipped: "yes" }).otherCloud, false);
  for (const [code, isLogin] of [["tavoremote://qrlogin?id=1&n=2", true], ["https://x/?id=5", true], ["hello", false], ["", false]]) {
    assert.equal(cloud.isQrLoginCode(code), isLogin, code);
  }

  const nodes = cloud.readMeshNodes([{ device_id: "a", display_name: "", node_kind: "tavo_vm_instance", online: true, trp_port: 17582, lan_addrs: ["10.0.0.2:1", 4] }, { display_name: "no id" }, "x"]);
  assert.equal(nodes.length, 1);
  assert.deepEqual([nodes[0].displayName, nodes[0].trpPort, nodes[0].lanAddrs, nodes[0].raw.device_id], ["a", 17582, ["10.0.0.2:1"], "a"]);
  const merged = cloud.mergeDevices(cloud.readMeshNodes([{ device_id: "a" }, { device_id: "b" }]), cloud.readMeshNodes([{ device_id: "b" }, { device_id: "c" }]));
  assert.deepEqual(merged.map((n) => n.deviceId), ["a", "b", "c"]);

  assert.deepEqual(cloud.readSelfHostedRelays([{ id: "sh-1", name: "", ws_url: "wss://r.example", access_token: null, has_key: true }, { name: "no id" }]), [
    { id: "sh-1", name: "wss://r.example", wsUrl: "wss://r.example", hasKey: true, serverPubkeyHex: null },
  ]);
  assert.deepEqual(cloud.readPrivateCloud({ enabled: true, ws_url: "wss://n", has_key: true, peer_code: "123", device_id: "d" }), {
    enabled: true,
    wsUrl: "wss://n",
    hasKey: true,
    peerCode: "123",
    deviceId: "d",
  });
  assert.equal(cloud.readPrivateCloud(null).enabled, false);
});

test("the update offer, its changelog and the install answers", () => {
  const offer = cloud.readUpdateOffer({ has_update: true, latest_version: "1.2.0", current_version: "1.1.0", file_size_bytes: 2048, sha256: "ab", update_mode: "full_installer", target_changelog: { version: "1.2.0", title_en: "Faster", items_en: ["a", 3, "b"], title_zh: "更快" } });
  assert.deepEqual([offer.hasUpdate, offer.sizeBytes, offer.sha256], [true, 2048, "ab"]);
  assert.deepEqual(cloud.changelogLines(offer.changelog, false), ["Faster", "a", "b"]);
  assert.deepEqual(cloud.changelogLines(offer.changelog, true), ["更快"]);
  assert.equal(cloud.changelogFor([{ version: "v1.1.0" }, { version: " V1.2.0", title_en: "x" }], "1.2.0").title_en, "x");
  assert.equal(cloud.changelogFor("nope", "1"), null);
  const cases = [
    ["ui_hot_applied:1.2.0", { kind: "ui_hot", version: "1.2.0" }],
    ["core_restarting:1.2.0", { kind: "core_restarting", version: "1.2.0" }],
    ["external_opened:https://dl.example/x", { kind: "launched", detail: "https://dl.example/x", open: null }],
    ["external:https://dl.example/y", { kind: "launched", detail: "https://dl.example/y", open: "https://dl.example/y" }],
    ["installer_silent:ok", { kind: "launched", detail: "ok", open: null }],
    ["whatever", { kind: "launched", detail: "whatever", open: null }],
    [null, { kind: "launched", detail: "", open: null }],
  ];
  for (const [answer, expected] of cases) assert.deepEqual(cloud.readInstallResult(answer), expected, String(answer));
});

test("the cloud commands' payloads", () => {
  const cases = [
    ["start_control_app_sso_login", { providerHint: "github", cloudUrl: "  " }, { providerHint: "github", cloudUrl: null }],
    ["start_control_app_sso_login", {}, { providerHint: null, cloudUrl: null }],
    ["start_desktop_qr_login", { cloudUrl: " https://c.example " }, { cloudUrl: "https://c.example" }],
    ["confirm_qr_login_uri", { qrUri: "q", trustMode: "temporary" }, { qrUri: "q", trustMode: "temporary", idleTimeoutMins: 30 }],
    ["sign_in_avantis_account", { email: "e", password: "p" }, { email: "e", password: "p", displayName: null, mode: "login", cloudUrl: null }],
    ["add_self_hosted_relay", { name: "r", wsUrl: "wss://r", accessToken: "  ", serverPubkeyHex: null }, { name: "r", wsUrl: "wss://r", accessToken: null, serverPubkeyHex: null }],
    ["set_private_cloud_config", { nodeAddr: "wss://n", accessKey: " k " }, { nodeAddr: "wss://n", accessKey: "k" }],
    ["smart_connect_mesh_node", { node: { device_id: "d" }, securityPin: "" }, { node: { device_id: "d" }, securityPin: null, selfHostedRelayId: null, preferredOfficialNodeId: null, forceReconnect: null }],
    ["remote_sign_out_desktop_device", { targetDeviceId: "d" }, { targetDeviceId: "d", lanAddrs: null }],
    ["reconnect_host_via_relay", { hostId: "h", securityPin: " " }, { hostId: "h", securityPin: null }],
    ["request_cloud_password_reset", { email: "e" }, { email: "e", locale: null, cloudUrl: null }],
    ["check_app_update", { stray: 1 }, {}],
    ["fetch_official_announcements", {}, {}],
  ];
  for (const [name, input, expected] of cases) assert.deepEqual(buildCommandArgs(name, input), expected, name);
});

test("refusals of the cloud commands as the user reads them", () => {
  const shown = (text) => {
    const m = mapNativeError(text);
    return m.key ?? `text:${m.text}`;
  };
  const cases = [
    ["LEASE_INVALID: the lease names another device", "refusal.leaseInvalid"],
    ["SELF_HOSTED_TLS_REQUIRED: use wss:// for a relay that is not on this device", "refusal.relayNeedsTls"],
    ["CLOUD_NOT_CONFIGURED", "refusal.cloudNotConfigured"],
    ["请先在手机端登录 TaVo 账号后再扫码授权电脑登录", "refusal.phoneSignInFirst"],
    ["cloud login: rate_limited retry_after_s=12", "errors.authCooldown"],
    ["relay_session_expired", "errors.peerDisconnected"],
    ["<b>bold</b>", "text:<b>bold</b>"],
  ];
  for (const [text, expected] of cases) assert.equal(shown(text), expected, text);
});

test("a device list read again keeps the shown array only when every summary is the same", () => {
  const answer = [
    { device_id: "d1", display_name: "Desk", online: true, trp_port: 17582, lan_addrs: ["10.0.0.2:17582"] },
    { device_id: "d2", display_name: "Phone", online: false, wan_addrs: ["203.0.113.9:17582"] },
  ];
  const shown = cloud.readMeshNodes(structuredClone(answer));
  assert.equal(cloud.keepSameNodes(shown, cloud.readMeshNodes(structuredClone(answer))), shown);
  const cases = [
    ["one goes online", (a) => (a[1].online = true)],
    ["a field the rows never show", (a) => (a[1].wan_addrs = ["203.0.113.10:17582"])],
    ["another order", (a) => a.reverse()],
    ["one more", (a) => a.push({ device_id: "d3" })],
    ["one less", (a) => a.pop()],
  ];
  for (const [what, change] of cases) {
    const next = structuredClone(answer);
    change(next);
    const fresh = cloud.readMeshNodes(next);
    assert.equal(cloud.keepSameNodes(shown, fresh), fresh, what);
  }
});
