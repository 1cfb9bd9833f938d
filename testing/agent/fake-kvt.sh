#!/bin/sh
# Stand-in for the agent CLI `kvt`, written from what the launcher expects of it:
#   kvt init-opencode --out FILE   writes a server configuration with a "provider" block
#   kvt init-pi --out DIR          writes DIR/models.json and DIR/settings.json
# Behaviour through the environment the launcher passes on:
#   KVT_FAKE_MODE   ok (default) | fail | 401 | hang | noprovider | pi-empty | no-settings | deep | huge
#                   | objects
#                   (deep: the provider block, and pi's models.json, nested 100000 levels;
#                   huge: both valid, with a member of 2 MiB beside the provider block;
#                   objects: both valid, under 1 MiB, with a member of empty objects beside it)
#   KVT_FAKE_REJECT a token answered with "HTTP 401" (exit 1)
#   KVT_FAKE_LOG    a file that gets one line per run
cmd="$1"
out="$3"
if [ -n "$KVT_FAKE_LOG" ]; then
  printf '%s umask:%s key:%s base:%s update:%s color:%s config:%s stdin:%s\n' "$cmd" "$(umask)" "$KVT_API_KEY" \
    "$KVT_BASE_URL" "$KVT_DISABLE_AUTO_UPDATE" "$NO_COLOR" "$KVT_CONFIG" "$(cat | wc -c)" >>"$KVT_FAKE_LOG"
fi
if [ -n "$KVT_FAKE_REJECT" ] && [ "$KVT_FAKE_REJECT" = "$KVT_API_KEY" ]; then
  echo "kvt: token rejected: HTTP 401 Unauthorized" >&2
  exit 1
fi
case "${KVT_FAKE_MODE:-ok}" in
  fail) echo "kvt: backend unavailable" >&2; exit 1 ;;
  401) echo "kvt: token rejected: HTTP 401 Unauthorized" >&2; exit 1 ;;
  hang) exec sleep 30 ;;
  noprovider) printf '{"provider":{}}' >"$out"; exit 0 ;;
esac
pad() { awk 'BEGIN{for(i=0;i<2097152;i++)printf "p"}'; }
objects() { awk 'BEGIN{printf "[{}"; for(i=0;i<340000;i++)printf ",{}"; printf "]"}'; }
deep() {
  awk -v head="$1" 'BEGIN{printf "%s", head; for(i=0;i<100000;i++)printf "["; for(i=0;i<100000;i++)printf "]"; printf "}}"}'
}
if [ "$cmd" = "init-pi" ]; then
  mkdir -p "$out"
  if [ "$KVT_FAKE_MODE" = "deep" ]; then
    deep '{"providers":{"kestrune":' >"$out/models.json"
  elif [ "$KVT_FAKE_MODE" = "huge" ]; then
    printf '{"providers":{"kestrune":{"apiKey":"%s"}},"pad":"%s"}' "$KVT_API_KEY" "$(pad)" >"$out/models.json"
  elif [ "$KVT_FAKE_MODE" = "objects" ]; then
    printf '{"providers":{"kestrune":{"apiKey":"%s"}},"pad":%s}' "$KVT_API_KEY" "$(objects)" >"$out/models.json"
  elif [ "$KVT_FAKE_MODE" = "pi-empty" ]; then
    printf '{"providers":{}}' >"$out/models.json"
  else
    printf '{"providers":{"kestrune":{"apiKey":"%s"}},"extra":1}' "$KVT_API_KEY" >"$out/models.json"
  fi
  [ "$KVT_FAKE_MODE" = "no-settings" ] || printf '{"defaultProvider":"kestrune"}' >"$out/settings.json"
  exit 0
fi
if [ "$KVT_FAKE_MODE" = "deep" ]; then
  deep '{"provider":{"kestrune-llm-proxy":' >"$out"
  exit 0
fi
if [ "$KVT_FAKE_MODE" = "huge" ]; then
  printf '{"provider":{"kestrune-llm-proxy":{"options":{"apiKey":"%s"}}},"pad":"%s"}' "$KVT_API_KEY" "$(pad)" >"$out"
  exit 0
fi
if [ "$KVT_FAKE_MODE" = "objects" ]; then
  printf '{"provider":{"kestrune-llm-proxy":{"options":{"apiKey":"%s"}}},"pad":%s}' "$KVT_API_KEY" "$(objects)" >"$out"
  exit 0
fi
printf '{"$schema":"x","provider":{"kestrune-llm-proxy":{"options":{"apiKey":"%s","baseURL":"%s/api/llm_proxy/v1"}},"other":{"options":{"x":1}}}}' \
  "$KVT_API_KEY" "$KVT_BASE_URL" >"$out"
