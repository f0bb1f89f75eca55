// The messages of refusals that hosts, the cloud and the native commands answer with a
// code (or with a fixed Chinese text) beyond those of the main error table, in both
// interface languages (native/refusals.ts says which code or text shows which).
import type { Texts } from "../languages";

export const TEXTS: Record<string, Texts> = {
  "refusal.clipboard": {
    "en-US": "The host's clipboard could not be read or written",
    "zh-CN": "无法读取或写入被控端的剪贴板",
  },
  "refusal.cloudAuthorityUnknown": {
    "en-US": "This cloud is not one this program is set up to trust",
    "zh-CN": "本程序的配置未信任该云端",
  },
  "refusal.cloudConfigInvalid": {
    "en-US": "The program's cloud configuration is not valid",
    "zh-CN": "本程序的云端配置无效",
  },
  "refusal.cloudNotConfigured": {
    "en-US": "No cloud is configured for this program: cloud functions are off",
    "zh-CN": "本程序未配置云端，云端功能不可用",
  },
  "refusal.cloudUrlInsecure": {
    "en-US": "The cloud's address must begin with https://",
    "zh-CN": "云端地址必须以 https:// 开头",
  },
  "refusal.connectAbandoned": {
    "en-US": "This connection was given up in favour of a newer one",
    "zh-CN": "该连接已被较新的连接取代",
  },
  "refusal.connectBusy": {
    "en-US": "A connection to this device is still being made; wait for it and try again",
    "zh-CN": "正在连接该设备，请稍候再试",
  },
  "refusal.connectionCancelled": {
    "en-US": "The connection was cancelled",
    "zh-CN": "连接已取消",
  },
  "refusal.deleteProtected": {
    "en-US": "This folder is protected on the host and cannot be deleted",
    "zh-CN": "该文件夹在被控端受保护，不能删除",
  },
  "refusal.execFailed": {
    "en-US": "The command could not be started on the host",
    "zh-CN": "无法在被控端启动该命令",
  },
  "refusal.outsideShared": {
    "en-US": "This path lies outside the folders the host shares",
    "zh-CN": "该路径不在被控端共享的文件夹内",
  },
  "refusal.invalidPath": {
    "en-US": "This path is not valid on the host",
    "zh-CN": "该路径在被控端无效",
  },
  "refusal.hostFailed": {
    "en-US": "The host could not carry out the request; please try again",
    "zh-CN": "被控端未能完成该请求，请重试",
  },
  "refusal.fileReadWrite": {
    "en-US": "Reading or writing the file failed",
    "zh-CN": "读写文件失败",
  },
  "refusal.signOutTimeout": {
    "en-US": "The computer did not answer the sign-out in time",
    "zh-CN": "目标电脑未及时响应退出账号请求",
  },
  "refusal.upgradeTimeout": {
    "en-US": "A faster connection could not be made in time; the current one stays",
    "zh-CN": "未能及时建立更快的连接，继续使用当前连接",
  },
  "refusal.leaseInvalid": {
    "en-US": "The account's permit for this device is not valid; sign in again",
    "zh-CN": "账号为本设备签发的凭证无效，请重新登录",
  },
  "refusal.tunnelOverflow": {
    "en-US": "The forwarded connection was closed: more data waited than it may hold",
    "zh-CN": "转发连接已关闭：积压的数据超过上限",
  },
  "refusal.listTimeout": {
    "en-US": "The list of devices did not arrive in time; please try again",
    "zh-CN": "设备列表未及时返回，请重试",
  },
  "refusal.notBuilt": {
    "en-US": "This function is not available in this build",
    "zh-CN": "此版本未提供该功能",
  },
  "refusal.tunnelTargetBlocked": {
    "en-US": "The host's rules do not allow forwarding to this address",
    "zh-CN": "被控端的策略不允许转发到该地址",
  },
  "refusal.scopeDenied": {
    "en-US": "The host has not granted this controller that kind of access; it can grant it again in its settings",
    "zh-CN": "被控端未授予本控制端该类权限，可在被控端设置中重新授权",
  },
  "refusal.relayNeedsTls": {
    "en-US": "Use wss:// for a relay that is not on this device",
    "zh-CN": "不在本机上的中继必须使用 wss://",
  },
  "refusal.sessionLimit": {
    "en-US": "The host has as many of these open as it allows; close one and try again",
    "zh-CN": "被控端已达到该类连接的上限，请关闭一个后重试",
  },
  "refusal.notReady": {
    "en-US": "The program is still starting; try again in a moment",
    "zh-CN": "程序仍在启动中，请稍后再试",
  },
  "refusal.terminalRefused": {
    "en-US": "The host refuses terminals: they are switched off there, or its platform runs none",
    "zh-CN": "被控端拒绝终端：远程终端已关闭，或其平台不提供终端",
  },
  "refusal.terminalFailed": {
    "en-US": "The host could not carry out this terminal action",
    "zh-CN": "被控端未能完成该终端操作",
  },
  "refusal.transferFailed": {
    "en-US": "The file transfer failed on the host; please try again",
    "zh-CN": "被控端文件传输失败，请重试",
  },
  "refusal.tooLargeForHost": {
    "en-US": "The file is too large for the host or for its free space",
    "zh-CN": "文件超出被控端允许的大小或可用空间",
  },
  "refusal.tooManyTransfers": {
    "en-US": "The host is busy with other transfers; try again when they are done",
    "zh-CN": "被控端正忙于其他传输，请稍后再试",
  },
  "refusal.blackoutFailed": {
    "en-US": "The host could not switch its screen off",
    "zh-CN": "被控端无法关闭屏幕",
  },
  "refusal.signOutPhonesOnly": {
    "en-US": "Only a phone can sign a computer out of its account",
    "zh-CN": "仅手机端可退出电脑端账号",
  },
  "refusal.signOutFailed": {
    "en-US": "The host could not sign out of its account",
    "zh-CN": "被控端未能退出账号",
  },
  "refusal.appNotStarted": {
    "en-US": "The app could not be started on the host",
    "zh-CN": "无法在被控端启动该应用",
  },
  "refusal.cloneUnsupported": {
    "en-US": "This device cannot be cloned",
    "zh-CN": "该设备不支持克隆",
  },
  "refusal.telemetryUnavailable": {
    "en-US": "The host's system figures are not available",
    "zh-CN": "无法获取被控端的系统数据",
  },
  "refusal.nothingListens": {
    "en-US": "Nothing listens on that port of the host",
    "zh-CN": "被控端的该端口上没有程序在监听",
  },
  "refusal.tunnelGone": {
    "en-US": "The forwarded connection no longer exists",
    "zh-CN": "该转发连接已不存在",
  },
  "refusal.unsupportedRequest": {
    "en-US": "The host does not serve this request",
    "zh-CN": "被控端不支持该请求",
  },
  "refusal.badRequest": {
    "en-US": "The host could not read the request",
    "zh-CN": "被控端无法解析该请求",
  },
  "refusal.signInCloudFailed": {
    "en-US": "Signing in through the cloud failed; please try again",
    "zh-CN": "通过云端登录失败，请重试",
  },
  "refusal.hostingNeedsScreen": {
    "en-US": "Hosting needs this device's screen sharing: share the screen first",
    "zh-CN": "托管需要本机的屏幕共享，请先共享屏幕",
  },
  "refusal.nothingAdmits": {
    "en-US":
      "Set a security PIN, turn on the dynamic code or manual approval, or sign in before hosting; otherwise nobody could connect",
    "zh-CN": "托管前请设置安全密码、开启动态码或人工确认，或登录账号，否则无人能够连接",
  },
  "refusal.authWaitOver": {
    "en-US": "This connection's wait for the PIN has ended; connect again",
    "zh-CN": "本次连接的验证已结束，请重新连接",
  },
  "refusal.authWaitClosed": {
    "en-US": "The connection closed while it waited for the host; connect again",
    "zh-CN": "等待被控端验证期间连接已关闭，请重新连接",
  },
  "refusal.authVerdictTimeout": {
    "en-US": "The host did not answer the PIN in time; please try again",
    "zh-CN": "被控端未及时回应验证，请重试",
  },
  "refusal.authSuperseded": {
    "en-US": "A newer PIN was sent for this connection",
    "zh-CN": "已为本次连接提交了新的验证",
  },
  "refusal.authSendFailed": {
    "en-US": "The PIN could not be sent to the host; connect again",
    "zh-CN": "无法将验证信息发送到被控端，请重新连接",
  },
  "refusal.privateNodeUnreachable": {
    "en-US": "The private cloud node could not be reached",
    "zh-CN": "无法连接自建私有节点",
  },
  "refusal.privateNodeKeyRefused": {
    "en-US": "The private cloud node refused this access key",
    "zh-CN": "自建私有节点拒绝了该访问密钥",
  },
  "refusal.privateNodeRateLimited": {
    "en-US": "Too many wrong keys: the private cloud node refuses for a while; try again later",
    "zh-CN": "密钥错误次数过多，私有节点暂时拒绝请求，请稍后再试",
  },
  "refusal.roomMissing": {
    "en-US": "Enter the remote device's code or room",
    "zh-CN": "请输入远端设备识别码或房间号",
  },
  "refusal.announcementsFailed": {
    "en-US": "The announcements could not be fetched",
    "zh-CN": "无法获取官方公告",
  },
  "refusal.updateCheckFailed": {
    "en-US": "Checking for an update failed",
    "zh-CN": "检查更新失败",
  },
  "refusal.enrollNeedsSignIn": {
    "en-US": "Sign in to the cloud account first",
    "zh-CN": "请先登录云端账号",
  },
  "refusal.relayMoveRefused": {
    "en-US": "The direct connection is kept: it is not moved to an official relay by hand",
    "zh-CN": "保持直连通道，不支持手动切换至官方中继",
  },
  "refusal.webLinksOnly": {
    "en-US": "Only http and https links can be opened",
    "zh-CN": "仅支持打开 http/https 链接",
  },
  "refusal.browserNotOpened": {
    "en-US": "The browser could not be opened",
    "zh-CN": "无法打开浏览器",
  },
  "refusal.peerCodeMissing": {
    "en-US": "Enter the remote device's code",
    "zh-CN": "请输入远端设备识别码",
  },
  "refusal.peerCodeNotFound": {
    "en-US": "No device online has this code (check the code, and that the device allows remote control)",
    "zh-CN": "未找到该识别码对应的在线设备（请确认识别码无误，且对方已允许远程控制）",
  },
  "refusal.needsAccountOrLan": {
    "en-US": "Sign in to use the official relays, or type an IP:port on this network, or set a private cloud node",
    "zh-CN": "请登录账号以使用官方节点，或在局域网内输入 IP:端口，或配置自建节点",
  },
  "refusal.screenShareRefused": {
    "en-US": "Screen sharing was not allowed or was cancelled",
    "zh-CN": "屏幕共享未获允许或已取消",
  },
  "refusal.screenNoDisplay": {
    "en-US": "There is no screen to share: TaVo Remote was started without an X display (DISPLAY is not set)",
    "zh-CN": "没有可共享的屏幕：TaVo 远程启动时未指定 X 显示（未设置 DISPLAY）",
  },
  "refusal.screenDisplayUnreachable": {
    "en-US": "The screen cannot be shared: the X display TaVo Remote was given (DISPLAY) does not answer or refuses it",
    "zh-CN": "无法共享屏幕：TaVo 远程所用的 X 显示（DISPLAY）无响应或拒绝连接",
  },
  "refusal.screenFormatUnsupported": {
    "en-US": "The screen cannot be shared: its colour depth cannot be recorded (a 24-bit colour screen can)",
    "zh-CN": "无法共享屏幕：不支持录制该屏幕的色深（24 位色屏幕可以）",
  },
  "refusal.screenNotShared": {
    "en-US": "The remote device stopped sharing its screen; it must share it again first",
    "zh-CN": "远端设备已停止共享屏幕，需先重新共享",
  },
  "refusal.screenPicturePending": {
    "en-US": "The remote screen's picture at its size now has not come yet (it just changed size, or sharing just began); try again",
    "zh-CN": "远端屏幕当前尺寸的画面尚未到达（刚改变尺寸或刚开始共享），请重试",
  },
  "refusal.screenRecorderTimeout": {
    "en-US": "The screen recorder did not start in time; try again",
    "zh-CN": "屏幕录制未能及时启动，请重试",
  },
  "refusal.screenCaptureEnded": {
    "en-US": "The screen cannot be shared: TaVo Remote is closing",
    "zh-CN": "无法共享屏幕：TaVo 远程正在退出",
  },
  "refusal.signOutSelf": {
    "en-US": "To sign this device out, use Sign out on the account card",
    "zh-CN": "本机请直接使用账号卡片中的退出按钮",
  },
  "refusal.signOutUnreachable": {
    "en-US": "The computer could not be reached to sign it out (it must be online or on this network)",
    "zh-CN": "无法连接目标电脑执行退出账号（请确保其在线或处于同一局域网）",
  },
  "refusal.noUpdateDownload": {
    "en-US": "There is no download of the update for this platform",
    "zh-CN": "暂无当前平台的更新包下载地址",
  },
  "refusal.updateInterrupted": {
    "en-US": "The update stopped; try again, or download the new version from the website",
    "zh-CN": "更新已中断，请重试或前往官网下载新版本",
  },
  "refusal.displayNotFound": {
    "en-US": "The host has no such display",
    "zh-CN": "找不到指定的被控显示器",
  },
  "refusal.resolutionFixed": {
    "en-US": "This host's screen resolution cannot be changed remotely; choose a picture quality instead",
    "zh-CN": "该被控端不支持远程修改屏幕分辨率，请改用画质档位",
  },
  "refusal.phoneSignInFirst": {
    "en-US": "Sign in on this device first, then confirm the computer's sign-in",
    "zh-CN": "请先在本机登录账号，再确认电脑登录",
  },
  "refusal.qrConfirmFailed": {
    "en-US":
      "Confirming the sign-in failed: the phone and the computer must share a network or reach the cloud; refresh the code on the computer and try again",
    "zh-CN": "扫码确认失败：请确保手机与电脑处于同一局域网或云端连接正常，并在电脑端刷新二维码重试",
  },
  "refusal.qrUnreachable": {
    "en-US":
      "No sign-in code is shown: no phone could answer it, since the cloud did not answer and this computer is on no network. Connect it to a network or check the cloud's address, then try again",
    "zh-CN": "未显示登录二维码：云端无响应，且本机未连接任何网络，手机无法应答。请连接网络或检查云端地址后重试",
  },
  "refusal.qrInvalid": {
    "en-US": "This is not a valid TaVo sign-in code",
    "zh-CN": "无效的 TaVo 登录码",
  },
  "refusal.cloudSignedOut": {
    "en-US": "The account cloud no longer accepts this device's sign-in: sign in again, then retry",
    "zh-CN": "账号云端不再接受本机的登录：请重新登录后重试",
  },
  "refusal.accountChanged": {
    "en-US": "The account changed while the cloud answered (a sign-out or another sign-in): nothing was changed; retry if it still applies",
    "zh-CN": "云端应答期间账号已变更（已退出或已用其他账号登录）：未做任何更改；如仍需要请重试",
  },
  "refusal.cloudUnavailable": {
    "en-US": "The account cloud could not look up the code right now: retry in a moment",
    "zh-CN": "账号云端暂时无法查询该识别码：请稍后重试",
  },
  "refusal.cloudUnreachable": {
    "en-US": "The account cloud did not answer: check this device's network, then retry",
    "zh-CN": "账号云端没有应答：请检查本机网络后重试",
  },
  "refusal.cloudBadReply": {
    "en-US": "The account cloud's answer could not be read: retry in a moment",
    "zh-CN": "无法读取账号云端的应答：请稍后重试",
  },
  "refusal.cloudRefused": {
    "en-US": "The account cloud refused to look up the code: check the code, then retry",
    "zh-CN": "账号云端拒绝查询该识别码：请检查识别码后重试",
  },
  "refusal.launchHostAmbiguous": {
    "en-US": "Several devices of your account have the name in this link: put the device id of the one you mean in the link",
    "zh-CN": "您账号下有多台设备使用此链接中的名称：请在链接中填写目标设备的设备 ID",
  },
  "refusal.launchHostAmbiguousIds": {
    "en-US": "Several devices of your account have the name in this link ({ids}): put the device id of the one you mean in the link",
    "zh-CN": "您账号下有多台设备使用此链接中的名称（{ids}）：请在链接中填写目标设备的设备 ID",
  },
  "refusal.privateCloudClearFailed": {
    "en-US": "The private cloud's settings file could not be removed, so it stays configured: make the file in the data directory removable, then clear it again",
    "zh-CN": "无法删除自建私有节点的配置文件，节点仍保持配置：请使数据目录中的该文件可删除后再次清除",
  },
};
