// An MCP host built on the official TypeScript SDK: starts quorvel-mcp over stdio, initialises,
// lists the tools and calls one. Prints the tool result's text; exits non-zero on any mismatch.
//   node client.mjs <quorvel-mcp> [emulator...]
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [mcp, ...runner] = process.argv.slice(2);
const command = runner.length > 0 ? runner[0] : mcp;
const args = runner.length > 0 ? [...runner.slice(1), mcp] : [];

function check(condition, what) {
  if (!condition) {
    console.error(`FAIL: ${what}`);
    process.exit(1);
  }
}

const transport = new StdioClientTransport({ command, args, env: process.env, stderr: "inherit" });
const client = new Client({ name: "quorvel-sdk-test", version: "1.0.0" });
await client.connect(transport);

const info = client.getServerVersion();
check(info?.name === "quorvel" && info?.title === "Quorvel" && info?.version === "0.1.15",
      `server info ${JSON.stringify(info)}`);
check(client.getServerCapabilities()?.tools?.listChanged === false, "tools capability");
check(client.getInstructions()?.startsWith("Quorvel is the user's own time tracker"), "instructions");

const { tools } = await client.listTools();
const names = tools.map((t) => t.name).join(",");
check(names === "time_summary,list_projects,quorvel_status,list_rules,add_rule,change_rule,delete_rule",
      `tool names ${names}`);
check(tools.every((t) => t.inputSchema?.type === "object" && t.annotations), "tool schemas");

await client.ping();

const result = await client.callTool({ name: "quorvel_status", arguments: {} });
check(result.isError === true || result.isError === false, "isError");
check(result.content?.length === 1 && result.content[0].type === "text", "one text item");
console.log(JSON.stringify({ isError: result.isError, text: result.content[0].text }));
await client.close();
