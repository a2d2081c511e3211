// One WebSocket session through an HTTP proxy with the unmodified ws client and
// https-proxy-agent, as an agent on the responses interface would open it. Trust comes from
// NODE_EXTRA_CA_CERTS. Arguments: proxy URL, wss URL, offered subprotocols (comma-separated,
// may be empty), then the messages to send, each after the previous answer's last frame (a
// frame whose type is "response.completed"), or at once when nothing is awaited.
// Prints one JSON line: {protocol, frames, code, reason, error}.
import WebSocket from "ws";
import { HttpsProxyAgent } from "https-proxy-agent";

const [proxy, url, protos, ...messages] = process.argv.slice(2);
const agent = new HttpsProxyAgent(proxy);
const offered = protos ? protos.split(",") : [];
const ws = new WebSocket(url, offered, { agent });
const out = { protocol: null, frames: [], code: null, reason: null, error: null };
let next = 0;
const send = () => {
  if (next < messages.length) ws.send(messages[next++]);
};
ws.on("open", () => {
  out.protocol = ws.protocol;
  send();
});
ws.on("message", (data, isBinary) => {
  const text = data.toString();
  out.frames.push({ binary: isBinary, text });
  try {
    if (JSON.parse(text).type === "response.completed") send();
  } catch {}
});
ws.on("close", (code, reason) => {
  out.code = code;
  out.reason = reason.toString();
  finish();
});
ws.on("error", (e) => {
  out.error = String(e.message || e);
  finish();
});
let done = false;
function finish() {
  if (done) return;
  done = true;
  console.log(JSON.stringify(out));
  process.exit(0);
}
setTimeout(() => {
  out.error = "timeout";
  finish();
}, 20000);
