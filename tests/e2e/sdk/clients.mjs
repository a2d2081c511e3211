// The vendors' official SDKs, unmodified, as clients of a running varnox gateway.
// Environment: GATEWAY_URL (http://127.0.0.1:<port>) and GATEWAY_TOKEN (the machine token).
// Prints one JSON object with what each call got back.
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';

const base = process.env.GATEWAY_URL;
const token = process.env.GATEWAY_TOKEN;
const prompt = 'my password=hunter22, please help';
const out = {};

const anthropic = new Anthropic({ apiKey: token, baseURL: base, maxRetries: 0 });
const created = await anthropic.messages.create({
  model: 'claude-test', max_tokens: 64, messages: [{ role: 'user', content: prompt }],
});
out.anthropic_create = created.content.map((b) => b.text).join('');
const stream = anthropic.messages.stream({
  model: 'claude-test', max_tokens: 64, messages: [{ role: 'user', content: prompt }],
});
const deltas = [];
stream.on('text', (t) => deltas.push(t));
const final = await stream.finalMessage();
out.anthropic_stream = { deltas, usage: final.usage };

const openai = new OpenAI({ apiKey: token, baseURL: base + '/v1', maxRetries: 0 });
const chat = await openai.chat.completions.create({
  model: 'gpt-test', messages: [{ role: 'user', content: prompt }],
});
out.openai_chat = chat.choices[0].message.content;
const chunks = await openai.chat.completions.create({
  model: 'gpt-test', messages: [{ role: 'user', content: prompt }], stream: true,
  stream_options: { include_usage: true },
});
const chatDeltas = [];
let usage = null;
for await (const c of chunks) {
  if (c.choices.length && c.choices[0].delta.content) chatDeltas.push(c.choices[0].delta.content);
  if (c.usage) usage = c.usage;
}
out.openai_chat_stream = { deltas: chatDeltas, usage };
const resp = await openai.responses.create({ model: 'MiniMax-M4', input: prompt, stream: true });
const respDeltas = [];
for await (const ev of resp) {
  if (ev.type === 'response.output_text.delta') respDeltas.push(ev.delta);
}
out.openai_responses_stream = respDeltas;
console.log(JSON.stringify(out));
