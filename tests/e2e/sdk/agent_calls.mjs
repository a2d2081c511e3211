// A small agent for `varnox agent <project> -- node agent_calls.mjs`: edits a file of its
// working directory, then calls the models with the vendors' official SDKs configured only by
// the environment the run forces (ANTHROPIC_BASE_URL / ANTHROPIC_API_KEY, OPENAI_BASE_URL /
// OPENAI_API_KEY). Prints one JSON object with what each call got back, and the key it was
// given (never the gateway's machine token).
import { appendFileSync } from 'node:fs';
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';

appendFileSync('a.txt', 'edited by the agent\n');
const prompt = 'my password=hunter22, please fix a.txt';
const out = { key: process.env.OPENAI_API_KEY ?? '' };

const anthropic = new Anthropic({ maxRetries: 0 });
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

const openai = new OpenAI({ maxRetries: 0 });
const chunks = await openai.chat.completions.create({
  model: 'gpt-test', messages: [{ role: 'user', content: prompt }], stream: true,
  stream_options: { include_usage: true },
});
let chat = '';
let usage = null;
for await (const c of chunks) {
  if (c.choices.length && c.choices[0].delta.content) chat += c.choices[0].delta.content;
  if (c.usage) usage = c.usage;
}
out.openai_chat_stream = { text: chat, usage };
const resp = await openai.responses.create({ model: 'gpt-test', input: prompt, stream: true });
let text = '';
for await (const ev of resp) {
  if (ev.type === 'response.output_text.delta') text += ev.delta;
}
out.openai_responses_stream = text;
console.log(JSON.stringify(out));
