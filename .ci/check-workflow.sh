#!/usr/bin/env bash
# Validates .github/workflows/*.yml against the workflow schema, and checks that the README's
# Windows steps are the Windows job's commands, so a typo or a drift fails here, not on GitHub.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v npm >/dev/null; then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends nodejs npm
fi
tools=build-ci/node
# Exact versions: the validator, its schema core and the YAML reader never change under us.
packages=(@action-validator/cli@0.6.0 @action-validator/core@0.6.0 yaml@2.9.1)
stamp="$tools/.installed"
if [[ "$(cat "$stamp" 2>/dev/null)" != "${packages[*]}" ]]; then
  rm -rf "$tools"
  mkdir -p "$tools"
  echo '{"private": true}' >"$tools/package.json"
  npm install --prefix "$tools" --no-audit --no-fund --silent "${packages[@]}"
  echo "${packages[*]}" >"$stamp"
fi
for workflow in .github/workflows/*.yml; do
  "$tools/node_modules/.bin/action-validator" "$workflow"
  echo "valid workflow: $workflow"
done
NODE_PATH="$PWD/$tools/node_modules" node .ci/check-windows-steps.mjs
