// Node clients of the proxy for the tests. Usage: node clients.mjs <undici|ws> <proxy URL>
// Trust comes from NODE_EXTRA_CA_CERTS (the proxy's bundle). Prints one JSON line per result.
import { ProxyAgent, fetch } from 'undici';
import { HttpsProxyAgent } from 'https-proxy-agent';
import WebSocket from 'ws';

const [mode, proxy] = process.argv.slice(2);
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');

if (mode === 'undici') {
  const dispatcher = new ProxyAgent(proxy);
  const res = await fetch('https://api.openai.com/v1/chat/completions', {
    method: 'POST',
    dispatcher,
    headers: { 'content-type': 'application/json', authorization: 'Bearer sk-agent' },
    body: JSON.stringify({ model: 'gpt', messages: [{ role: 'user', content: 'hi' }] }),
  });
  out({ status: res.status, body: await res.text() });
  await dispatcher.close();
} else if (mode === 'ws') {
  const ws = new WebSocket('wss://api.openai.com/v1/responses', ['a', 'b'], { agent: new HttpsProxyAgent(proxy) });
  const messages = [];
  ws.on('open', () => {
    out({ protocol: ws.protocol });
    ws.send(JSON.stringify({ type: 'response.create', response: { model: 'gpt', input: 'hi' } }));
  });
  ws.on('message', (data) => {
    messages.push(data.toString());
    if (messages.length === 2) {
      out({ messages });
      ws.send('[1]');
    }
  });
  ws.on('close', (code, reason) => out({ close: code, reason: reason.toString() }));
  ws.on('error', (e) => out({ error: String(e) }));
} else {
  console.error('usage: clients.mjs <undici|ws> <proxy URL>');
  process.exit(2);
}
