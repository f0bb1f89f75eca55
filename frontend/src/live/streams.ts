// What the live views of one page share: the open frame socket of each host, the bytes
// received from each host, the one stream subscription the page holds, and the pace of
// acknowledgements sent by command. The page makes one and hands it to every view.
import { CommandAckPacer } from "./decodeGate";

export class LiveStreams {
  /// The open frame socket of each host; input and acknowledgements use it while open.
  readonly sockets = new Map<string, WebSocket>();
  /// Bytes received on the live view of each host.
  readonly traffic = new Map<string, number>();
  /// Acknowledgements by command, paced per host.
  readonly commandAcks = new CommandAckPacer();
  /// The host whose stream the page holds a subscription for.
  subscribedHost: string | null = null;
}
