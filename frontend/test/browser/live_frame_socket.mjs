// The live view in Debian's chromium on the program's own frame socket: the ticket, the
// auth message and our host's H.264 packets, decoded and painted (a solid 0x3366cc
// 320x240 picture). The test that started the socket feeds it and checks what came back.
//
//   node live_frame_socket.mjs <chromium path> <port> <ticket>,<ticket>...   prints the result as JSON
// Each connection the view makes presents the next ticket, as the program's command issues
// a fresh one for each.
import { assertPicture, watchLiveView, withLivePage } from "./liveHarness.mjs";

const [executablePath, port, tickets] = process.argv.slice(2);
const result = await withLivePage(executablePath, (page) =>
  watchLiveView(page, { port: Number(port), ticket: tickets.split(","), painted: 30 }),
);
assertPicture(result, 320, 240, [0x33, 0x66, 0xcc]);
if (result.painted < 30) throw new Error(`only ${result.painted} frames painted`);
console.log(JSON.stringify({ painted: result.painted, decoder: result.decoders.h264 }));
