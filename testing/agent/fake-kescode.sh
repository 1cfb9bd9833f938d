#!/bin/sh
# Stand-in for the coding agent `kescode`: shows what it was started with, then echoes input
# until it is closed, as an interactive program in a terminal tab would.
printf 'kescode stand-in ready cwd:%s args:%s\r\n' "$(pwd)" "$*"
printf 'config_dir:%s managed:%s\r\n' "$OPENCODE_CONFIG_DIR" "$OPENCODE_MANAGED_BY_HOST"
while IFS= read -r line; do printf 'agent got:%s\r\n' "$line"; done
