// The small agent of scripts/demo.sh: edits one file of its working directory (the
// workspace) and makes one model call with the official OpenAI SDK, configured only by the
// environment `varnox agent` forces (OPENAI_BASE_URL: the gateway; OPENAI_API_KEY: a token
// scoped to the project).
import { writeFileSync } from 'node:fs';
import OpenAI from 'openai';

writeFileSync('src/f2.c', 'int f2(void) { return 20; }\n');
const openai = new OpenAI({ maxRetries: 0 });
const chat = await openai.chat.completions.create({
  model: 'gpt-demo',
  messages: [{ role: 'user', content: 'I changed f2 in src/f2.c. (my db password=hunter22)' }],
});
console.log('[agent] model says: ' + chat.choices[0].message.content);
