// Prints the size of each script of a UI build and fails when the application script
// exceeds its budget (1.5 MiB before compression).
import { readdirSync, statSync } from "node:fs";
import { join } from "node:path";

const dist = process.argv[2] ?? "dist";
const budget = 1.5 * 1024 * 1024;
const dir = join(dist, "assets");
let app = null;
for (const f of readdirSync(dir).sort()) {
  if (!f.endsWith(".js")) continue;
  const n = statSync(join(dir, f)).size;
  console.log(`${f}\t${n} bytes\t${(n / 1024).toFixed(1)} KiB`);
  if (f.startsWith("index-")) app = n;
}
if (app === null) {
  console.error("no application script in " + dir);
  process.exit(1);
}
console.log(`application script: ${app} bytes of a ${budget} byte budget (${((100 * app) / budget).toFixed(1)}%)`);
process.exit(app <= budget ? 0 : 1);
