// askdb mcp driven by the official TypeScript SDK's client, as an assistant or editor drives it:
// the real program over standard input and output, a real SQLite file, and the scripted model
// (askdb-fake-model) standing in for the language model.
//
//   node mcp_sdk_test.mjs ASKDB_BINARY ASKDB_FAKE_MODEL
//
// The SDK is installed next to this script by scripts/setup (npm install in the build tree).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createInterface } from 'node:readline';
import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';

let Client, StdioClientTransport, McpError, ErrorCode;
try {
  ({ Client } = await import('@modelcontextprotocol/sdk/client/index.js'));
  ({ StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js'));
  ({ McpError, ErrorCode } = await import('@modelcontextprotocol/sdk/types.js'));
} catch (e) {
  console.error(`the MCP TypeScript SDK is not installed beside ${import.meta.url}: run ` +
                `scripts/setup (it runs npm install there) (${e.message})`);
  process.exit(1);
}

const [askdb, fakeModel] = process.argv.slice(2);
assert.ok(askdb && fakeModel, 'usage: node mcp_sdk_test.mjs ASKDB_BINARY ASKDB_FAKE_MODEL');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'askdb-mcp-sdk-'));
const dataHome = path.join(dir, 'data');
const dbPath = path.join(dataHome, 'askdb', 'demo.db');
const children = [];
const clients = [];

const CHART_SQL =
  'SELECT c.name, COUNT(*) AS products FROM products p JOIN categories c ' +
  'ON c.category_id = p.category_id GROUP BY c.name ORDER BY products DESC';
const CHART_CODE = [
  'import os',
  'import matplotlib.pyplot as plt',
  "path = os.path.join('{save_path}', 'products.png')",
  "plt.figure(); plt.bar(['a', 'b'], [3, 2]); plt.savefig(path); plt.close('all')",
  "print('Most products are in the first category')",
  "print('chart:', path)",
].join('\n');

// A scripted model server: its base URL, read from the first line it prints.
async function startModel(delayMs) {
  const script = path.join(dir, `script-${delayMs}.json`);
  fs.writeFileSync(script, JSON.stringify({ sql: [CHART_SQL], code: [CHART_CODE] }));
  const child = spawn(fakeModel, [script, String(delayMs)], { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(child);
  const lines = createInterface({ input: child.stdout });
  for await (const line of lines) return line.trim();
  throw new Error('askdb-fake-model printed no URL');
}

function environment(modelUrl) {
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: dir,
    XDG_DATA_HOME: dataHome,
    TMPDIR: dir,
  };
  if (modelUrl) {
    Object.assign(env, {
      ASKDB_CHAT_PROVIDER: 'openai_compatible',
      OPENAI_BASE_URL: modelUrl,
      OPENAI_API_KEY: 'k',
      ASKDB_CHAT35_MODEL: 'small',
      ASKDB_CHAT4_MODEL: 'large',
      ASKDB_CHAT_MAX_RETRIES: '0',
    });
  }
  return env;
}

// A connected client of `askdb mcp ARGS`; its standard error is collected in `stderr.text`.
async function connect(args, modelUrl) {
  const transport = new StdioClientTransport({
    command: askdb,
    args: ['mcp', ...args],
    env: environment(modelUrl),
    stderr: 'pipe',
  });
  const stderr = { text: '' };
  transport.stderr.on('data', (chunk) => {
    stderr.text += chunk.toString();
  });
  const client = new Client({ name: 'askdb-test', version: '1.0.0' });
  await client.connect(transport);
  clients.push(client);
  return { client, transport, stderr };
}

async function waitFor(predicate, what, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const sha256 = (file) => createHash('sha256').update(fs.readFileSync(file)).digest('hex');
const text = (result) => result.content.filter((c) => c.type === 'text').map((c) => c.text).join('\n');

async function expectInvalidParams(promise, pattern) {
  await assert.rejects(promise, (e) => {
    assert.ok(e instanceof McpError, `expected an McpError, got ${e}`);
    assert.equal(e.code, ErrorCode.InvalidParams);
    assert.match(e.message, pattern);
    return true;
  });
}

let plain;  // a server without a model: the demo database, built on first use
before(async () => {
  plain = await connect([], null);
});

after(async () => {
  for (const c of clients) await c.close().catch(() => {});
  for (const child of children) child.kill('SIGTERM');
  fs.rmSync(dir, { recursive: true, force: true });
});

test('the database tools, a refused DELETE and bad arguments', async () => {
  const { client } = plain;
  assert.equal(client.getServerVersion().name, 'askdb');
  assert.ok(client.getServerCapabilities().tools, 'the server offers tools');
  assert.match(client.getInstructions(), /never changes it/);
  await client.ping();

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ['list_tables', 'describe_tables', 'run_sql'],
                   'without a model there is no ask');
  for (const t of tools) {
    assert.ok(t.description.length > 80, `${t.name} has a description a model can act on`);
    assert.equal(t.inputSchema.type, 'object');
  }

  const listed = await client.callTool({ name: 'list_tables', arguments: {} });
  assert.ok(!listed.isError);
  assert.deepEqual(listed.structuredContent.tables,
                   ['categories', 'customers', 'order_items', 'order_totals', 'orders', 'products']);
  assert.equal(listed.structuredContent.dialect, 'sqlite');
  assert.match(text(listed), /^categories\ncustomers\n/);

  const described = await client.callTool({
    name: 'describe_tables', arguments: { tables: ['orders', 'categories'], sample_rows: 2 },
  });
  assert.ok(!described.isError, text(described));
  assert.match(text(described), /CREATE TABLE orders/);
  const orders = described.structuredContent.tables.find((t) => t.name === 'orders');
  assert.ok(orders.columns.some((c) => c.name === 'order_id' && c.primary_key));
  assert.ok(orders.foreign_keys.some((k) => k.referenced_table === 'customers'));
  assert.equal(orders.sample_rows.length, 2);

  const unknownTable = await client.callTool({
    name: 'describe_tables', arguments: { tables: ['invoices'] },
  });
  assert.equal(unknownTable.isError, true, 'a name the database lacks is a tool error');
  assert.match(text(unknownTable), /invoices/);
  assert.match(text(unknownTable), /orders/, 'the error names the tables there are');

  const { resources } = await client.listResources();
  assert.ok(resources.some((r) => r.uri === 'askdb://tables/orders' && r.name === 'orders'));
  const read = await client.readResource({ uri: 'askdb://tables/orders' });
  assert.match(read.contents[0].text, /CREATE TABLE orders/);
  await assert.rejects(client.readResource({ uri: 'askdb://tables/invoices' }),
                       (e) => e.code === -32002 && /invoices/.test(e.message));

  const count = await client.callTool({
    name: 'run_sql', arguments: { sql: 'SELECT COUNT(*) AS n FROM orders' },
  });
  assert.ok(!count.isError, text(count));
  assert.deepEqual(count.structuredContent.columns.map((c) => c.name), ['n']);
  const orderCount = count.structuredContent.rows[0][0];
  assert.ok(orderCount > 3);

  const bounded = await client.callTool({
    name: 'run_sql', arguments: { sql: 'SELECT order_id FROM orders ORDER BY order_id', max_rows: 3 },
  });
  assert.equal(bounded.structuredContent.rows.length, 3);
  assert.equal(bounded.structuredContent.row_count, orderCount);
  assert.equal(bounded.structuredContent.rows_left_out, orderCount - 3);
  assert.match(text(bounded), new RegExp(`3 of ${orderCount} rows shown, ${orderCount - 3} left out`));

  const before = sha256(dbPath);
  for (const sql of ['DELETE FROM orders', 'SELECT 1; DELETE FROM orders', 'DROP TABLE orders']) {
    const refused = await client.callTool({ name: 'run_sql', arguments: { sql } });
    assert.equal(refused.isError, true, `${sql} is refused as a tool error`);
    assert.match(text(refused), /refused/);
  }
  const after = await client.callTool({
    name: 'run_sql', arguments: { sql: 'SELECT COUNT(*) AS n FROM orders' },
  });
  assert.equal(after.structuredContent.rows[0][0], orderCount, 'no order was deleted');
  assert.equal(sha256(dbPath), before, 'the database file is byte for byte the same');

  await expectInvalidParams(client.callTool({ name: 'run_sql', arguments: {} }),
                            /lacks the required property 'sql'/);
  await expectInvalidParams(client.callTool({ name: 'run_sql', arguments: { sql: 'SELECT 1', max_rows: 0 } }),
                            /max_rows must be at least 1/);
  await expectInvalidParams(client.callTool({ name: 'describe_tables', arguments: { tables: 'orders' } }),
                            /tables must be array, got string/);
  await expectInvalidParams(client.callTool({ name: 'ask', arguments: { question: 'How many?' } }),
                            /unknown tool 'ask'.*only when a language model is configured/);
  await client.ping();  // still serving after every refusal
});

test('ask answers with the SQL, the rows and the chart as an image', async () => {
  const url = await startModel(0);
  const { client } = await connect(['--db', dbPath], url);
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ['list_tables', 'describe_tables', 'run_sql', 'ask']);

  const progress = [];
  const result = await client.callTool(
    { name: 'ask', arguments: { question: 'How many products are in each category? Draw a chart.' } },
    undefined,
    { onprogress: (p) => progress.push(p), timeout: 120000 });
  assert.ok(!result.isError, text(result));
  const s = result.structuredContent;
  assert.equal(s.outcome, 'answered');
  assert.equal(s.sql, CHART_SQL);
  assert.deepEqual(s.columns.map((c) => c.name), ['name', 'products']);
  assert.ok(s.rows.length > 1);
  assert.equal(s.chart, true);
  assert.match(s.answer, /Most products are in the first category/);
  assert.match(text(result), /SQL:\nSELECT c\.name/);

  const image = result.content.find((c) => c.type === 'image');
  assert.ok(image, 'the chart comes as an image block');
  assert.equal(image.mimeType, 'image/png');
  const png = Buffer.from(image.data, 'base64');
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.ok(png.length > 1000);

  const steps = progress.map((p) => p.message);
  assert.ok(steps.includes('Writing SQL'), `progress named the steps: ${steps}`);
  assert.ok(steps.includes('Running the analysis'), `progress named the steps: ${steps}`);
  for (let i = 1; i < progress.length; ++i) assert.ok(progress[i].progress > progress[i - 1].progress);

  await expectInvalidParams(client.callTool({ name: 'ask', arguments: { question: '   ' } }),
                            /question/);
});

test('a cancelled ask stops, sends no answer, and the server goes on', async () => {
  const url = await startModel(1500);
  const charts = path.join(dir, 'kept-charts');
  const { client, stderr } = await connect(['--db', dbPath, '--save-path', charts], url);
  const controller = new AbortController();
  let firstProgress;
  const progressed = new Promise((resolve) => (firstProgress = resolve));
  const call = client.callTool(
    { name: 'ask', arguments: { question: 'How many products are in each category? Draw a chart.' } },
    undefined,
    { signal: controller.signal, onprogress: (p) => firstProgress(p), timeout: 120000 });
  const rejected = assert.rejects(call, /abort/i);
  await progressed;
  controller.abort();
  await rejected;

  // The running step ends, then the run stops: the analysis that would draw the chart never runs.
  await waitFor(() => /stopped after its cancellation; no answer sent/.test(stderr.text),
                'the run to stop after the cancellation');
  assert.match(stderr.text, /cancelled by the client/);
  const pngs = fs.readdirSync(charts, { recursive: true }).filter((f) => String(f).endsWith('.png'));
  assert.deepEqual(pngs, [], 'no chart was drawn after the cancellation');

  const listed = await client.callTool({ name: 'list_tables', arguments: {} });
  assert.ok(listed.structuredContent.tables.includes('orders'), 'the server answers after it');
});
