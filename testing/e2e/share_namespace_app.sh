#!/bin/sh
# Starts the app in a mount namespace of its own in which the share service's name resolves to
# the test's stand-in and the system CA bundle also holds the test CA: the page's WebSocket goes
# through WebKit's network stack, which the HTTP client's test hooks do not reach.
exec unshare --mount --propagation private sh -c '
  mount --bind "$KT_E2E_HOSTS" /etc/hosts &&
  mount --bind "$KT_E2E_CA_BUNDLE" /etc/ssl/certs/ca-certificates.crt &&
  exec "$KT_E2E_APP" "$@"' kt-share-app "$@"
