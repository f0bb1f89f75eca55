// Refusals beyond the main error table: the codes that hosts, the cloud paths and the
// native commands put in front of their texts, and the fixed Chinese texts some of them
// send without a code. Each shows a sentence of the catalogue ("refusal.*" and a few of
// the main table's), so no code and no text of another language reaches the user.

/// Message keys by code (compared in lower case: hosts send some codes in both cases).
/// INVALID_ARGUMENT and SESSION_LOST are not here: the sentence after the first is shown
/// as it is, and the second alone shows the generic message.
const CODES: Record<string, string> = {
  account_changed: "refusal.accountChanged",
  clipboard_get_failed: "refusal.clipboard",
  clipboard_set_failed: "refusal.clipboard",
  cloud_authority_unknown: "refusal.cloudAuthorityUnknown",
  cloud_config_invalid: "refusal.cloudConfigInvalid",
  cloud_not_configured: "refusal.cloudNotConfigured",
  cloud_url_insecure: "refusal.cloudUrlInsecure",
  cloud_signed_out: "refusal.cloudSignedOut",
  cloud_unavailable: "refusal.cloudUnavailable",
  cloud_unreachable: "refusal.cloudUnreachable",
  cloud_bad_reply: "refusal.cloudBadReply",
  cloud_refused: "refusal.cloudRefused",
  launch_host_ambiguous: "refusal.launchHostAmbiguous",
  private_cloud_clear_failed: "refusal.privateCloudClearFailed",
  connect_abandoned: "refusal.connectAbandoned",
  connect_busy: "refusal.connectBusy",
  connection_cancelled: "refusal.connectionCancelled",
  delete_protected_path: "refusal.deleteProtected",
  desktop_qr_unreachable: "refusal.qrUnreachable",
  exec_start_failed: "refusal.execFailed",
  exec_command_failed: "refusal.execFailed",
  filesystem_scope_denied: "refusal.outsideShared",
  invalid_path: "refusal.invalidPath",
  internal: "refusal.hostFailed",
  internal_error: "refusal.hostFailed",
  io_error: "refusal.fileReadWrite",
  lan_signout_timeout: "refusal.signOutTimeout",
  lan_upgrade_timeout: "refusal.upgradeTimeout",
  silent_upgrade_timeout: "refusal.upgradeTimeout",
  lease_invalid: "refusal.leaseInvalid",
  loopback_tunnel_overflow: "refusal.tunnelOverflow",
  tunnel_backpressure: "refusal.tunnelOverflow",
  mesh_directory_timeout: "refusal.listTimeout",
  private_peers_timeout: "refusal.listTimeout",
  not_built: "refusal.notBuilt",
  perm_tunnel_target_blocked: "refusal.tunnelTargetBlocked",
  scope_denied: "refusal.scopeDenied",
  screen_capture_ended: "refusal.screenCaptureEnded",
  screen_display_missing: "refusal.screenNoDisplay",
  screen_display_unreachable: "refusal.screenDisplayUnreachable",
  screen_format_unsupported: "refusal.screenFormatUnsupported",
  screen_not_shared: "refusal.screenNotShared",
  screen_picture_pending: "refusal.screenPicturePending",
  screen_recorder_timeout: "refusal.screenRecorderTimeout",
  mcp_scope_denied: "errors.mcpDisabled",
  self_hosted_tls_required: "refusal.relayNeedsTls",
  session_limit: "refusal.sessionLimit",
  state_not_ready: "refusal.notReady",
  terminal_disabled: "refusal.terminalRefused",
  terminal_attach_failed: "refusal.terminalFailed",
  terminal_close_failed: "refusal.terminalFailed",
  terminal_co_view_failed: "refusal.terminalFailed",
  terminal_open_failed: "refusal.terminalFailed",
  terminal_rename_failed: "refusal.terminalFailed",
  bad_base64: "refusal.transferFailed",
  bad_sha256: "refusal.transferFailed",
  bad_transfer_id: "refusal.transferFailed",
  bad_upload_id: "refusal.transferFailed",
  download_chunk_failed: "refusal.transferFailed",
  download_init_failed: "refusal.transferFailed",
  unknown_download: "refusal.transferFailed",
  unknown_upload: "refusal.transferFailed",
  quota_exceeded: "refusal.tooLargeForHost",
  too_many_downloads: "refusal.tooManyTransfers",
  too_many_uploads: "refusal.tooManyTransfers",
  blackout_failed: "refusal.blackoutFailed",
  desktop_signout_forbidden: "refusal.signOutPhonesOnly",
  signout_failed: "refusal.signOutFailed",
  ensure_app_failed: "refusal.appNotStarted",
  physical_device_clone_unsupported: "refusal.cloneUnsupported",
  telemetry_unavailable: "refusal.telemetryUnavailable",
  tunnel_connect_failed: "refusal.nothingListens",
  unknown_tunnel: "refusal.tunnelGone",
  unsupported_request: "refusal.unsupportedRequest",
  bad_request: "refusal.badRequest",
  auth_host_key_mismatch: "errors.e2eeOrIdentityMismatch",
  remote_host_disconnected: "errors.peerDisconnected",
  app_sso_start: "refusal.signInCloudFailed",
  app_sso_poll: "refusal.signInCloudFailed",
};

/// Fixed texts (and the steady first part of composed ones) sent without a code, tried in
/// order: the first contained one decides. "cooldown" stands for the cooldown message.
const PHRASES: [string, string][] = [
  ["错误次数过多", "cooldown"],
  ["保护锁定", "cooldown"],
  ["已被节点临时限流", "refusal.privateNodeRateLimited"],
  ["安全码或连接密码错误", "errors.invalidPinOrToken"],
  ["请输入被控端安全码或连接密码", "errors.pinOrTokenRequired"],
  ["请输入安全码或连接密码", "errors.pinOrTokenRequired"],
  ["不能远程连接本机自身", "tavo.selfConnectionForbiddenToast"],
  ["身份签名校验失败", "errors.e2eeOrIdentityMismatch"],
  ["未设置安全码或连接密码且不支持手动授权", "errors.hostUnconfiguredSecurity"],
  ["超时未确认", "errors.manualApprovalTimeout"],
  ["等待被控端授权超时", "errors.manualApprovalTimeout"],
  ["被控端已拒绝", "errors.manualApprovalRejected"],
  ["开启本机被控前请先完成授权", "refusal.hostingNeedsScreen"],
  ["仅手机端可", "refusal.signOutPhonesOnly"],
  ["不支持远程终端", "terminal.errPlatformUnsupported"],
  ["未开启远程命令执行", "terminal.errTerminalDisabled"],
  ["非特权本地回调端口", "errors.privilegedPortBlocked"],
  ["并发本地回调隧道已达上限", "refusal.sessionLimit"],
  ["未监听", "refusal.nothingListens"],
  ["验证已结束或超时", "refusal.authWaitOver"],
  ["验证通道已关闭", "refusal.authWaitClosed"],
  ["等待授权期间已关闭", "refusal.authWaitClosed"],
  ["被控端已关闭验证连接", "refusal.authWaitClosed"],
  ["远控连接已关闭", "refusal.authWaitClosed"],
  ["验证响应超时", "refusal.authVerdictTimeout"],
  ["已提交新的验证请求", "refusal.authSuperseded"],
  ["发送验证凭据失败", "refusal.authSendFailed"],
  ["已取消远控连接验证", "refusal.connectionCancelled"],
  ["无法连接自建私有节点", "refusal.privateNodeUnreachable"],
  ["自建私有节点密钥错误", "refusal.privateNodeKeyRefused"],
  ["房间号不能为空", "refusal.roomMissing"],
  ["官方公告", "refusal.announcementsFailed"],
  ["更新包校验数据失败", "refusal.updateCheckFailed"],
  ["待校验更新包失败", "refusal.updateCheckFailed"],
  ["检查更新", "refusal.updateCheckFailed"],
  ["解析更新信息失败", "refusal.updateCheckFailed"],
  ["暂无当前平台的更新包下载地址", "refusal.noUpdateDownload"],
  ["更新任务异常中断", "refusal.updateInterrupted"],
  ["请先登录账号，或开启安全码", "refusal.nothingAdmits"],
  ["后再生成一键接入命令", "refusal.enrollNeedsSignIn"],
  ["切换至官方中继", "refusal.relayMoveRefused"],
  ["仅支持打开 http/https 链接", "refusal.webLinksOnly"],
  ["无法拉起", "refusal.browserNotOpened"],
  ["请输入远端设备识别码", "refusal.peerCodeMissing"],
  ["未找到该识别码对应的在线设备", "refusal.peerCodeNotFound"],
  ["或在局域网内输入 IP:Port", "refusal.needsAccountOrLan"],
  ["屏幕共享未授权或被取消", "refusal.screenShareRefused"],
  ["本机请直接使用账号卡片中的退出按钮", "refusal.signOutSelf"],
  ["无法触达目标电脑执行退出账号", "refusal.signOutUnreachable"],
  ["找不到指定的被控显示器", "refusal.displayNotFound"],
  ["屏幕分辨率", "refusal.resolutionFixed"],
  ["被控端当前未开启远程被控", "errors.agentShieldPaused"],
  ["被控端用户已主动断开", "tavo.kickedByHostToast"],
  ["请先在手机端登录", "refusal.phoneSignInFirst"],
  ["扫码确认失败", "refusal.qrConfirmFailed"],
  ["远程登录二维码", "refusal.qrInvalid"],
  ["二维码缺少", "refusal.qrInvalid"],
];

const LEADING_CODE = /^([A-Za-z][A-Za-z0-9]*(?:_[A-Za-z0-9]+)*):\s*/;

/// The codes a text begins with, outermost first ("scope_denied: TERMINAL_DISABLED: ..."
/// gives both); a text that is one bare code gives that code.
export function leadingCodes(text: string): string[] {
  const codes: string[] = [];
  let rest = text.trim();
  for (let m = LEADING_CODE.exec(rest); m && codes.length < 4; m = LEADING_CODE.exec(rest)) {
    codes.push(m[1]);
    rest = rest.slice(m[0].length);
  }
  if (codes.length === 0 && /^[A-Za-z][A-Za-z0-9]*(?:_[A-Za-z0-9]+)+$/.test(rest)) codes.push(rest);
  return codes;
}

// An upper-case code inside a text that a caller's own words lead ("signal connect
// failed: CLOUD_URL_INSECURE: ...").
const INNER_CODE = /\b([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+):/g;

/// The message key of a refusal these tables know: the innermost known leading code first
/// (it says the most), else a known upper-case code further in, else the first fixed text
/// found; null when none is known.
export function refusalKey(text: string): string | null {
  const codes = leadingCodes(text);
  for (let i = codes.length - 1; i >= 0; i--) {
    const key = CODES[codes[i].toLowerCase()];
    if (key) return key;
  }
  for (const [, code] of text.matchAll(INNER_CODE)) {
    const key = CODES[code.toLowerCase()];
    if (key) return key;
  }
  return PHRASES.find(([needle]) => text.includes(needle))?.[1] ?? null;
}
