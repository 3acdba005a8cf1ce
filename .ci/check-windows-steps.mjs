// The README's Windows build steps must be the Windows job's commands, line for line, and name
// the versions that the job and scripts/windows/deps.cmd use.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(`${process.env.NODE_PATH}/`);
const YAML = require("yaml");

const workflow = YAML.parse(readFileSync(".github/workflows/windows.yml", "utf8"));
const readme = readFileSync("README.md", "utf8");
const deps = readFileSync("scripts/windows/deps.cmd", "utf8");
const failures = [];

const job = workflow.jobs.windows;
const jobLines = job.steps
  .filter((step) => step.run)
  .flatMap((step) => step.run.split("\n"))
  .map((line) => line.trim())
  .filter(Boolean);

const block = /<!-- windows-steps:begin -->\s*```bat\n([\s\S]*?)```\s*<!-- windows-steps:end -->/.exec(readme);
if (!block) {
  failures.push("README.md has no ```bat block between <!-- windows-steps:begin --> and <!-- windows-steps:end -->");
} else {
  const readmeLines = block[1].split("\n").map((line) => line.trim()).filter(Boolean);
  if (JSON.stringify(readmeLines) !== JSON.stringify(jobLines)) {
    failures.push(
      "README.md's Windows steps differ from the windows job's run lines:\n" +
        `  README:   ${JSON.stringify(readmeLines)}\n  workflow: ${JSON.stringify(jobLines)}`);
  }
}

const qtVersion = String(job.env.QT_VERSION);
const qtStep = job.steps.find((step) => String(step.uses || "").startsWith("jurplel/install-qt-action@"));
const qtFolder = String(qtStep.with.arch).replace(/^win64_/, "");
const qtRoot = `set QT_ROOT_DIR=C:\\Qt\\${qtVersion}\\${qtFolder}`;
if (!readme.includes(qtRoot)) failures.push(`README.md does not say "${qtRoot}"`);

for (const [name, label] of [["GTEST_VERSION", "GoogleTest"], ["QCORO_VERSION", "QCoro"]]) {
  const pinned = new RegExp(`set "${name}=([^"]+)"`).exec(deps);
  if (!pinned) failures.push(`scripts/windows/deps.cmd does not set ${name}`);
  else if (!readme.includes(`${label} ${pinned[1]}`)) failures.push(`README.md does not name ${label} ${pinned[1]}`);
}

if (failures.length) {
  console.error(failures.join("\n"));
  process.exit(1);
}
console.log(`README Windows steps match the workflow (${jobLines.length} commands, Qt ${qtVersion})`);
