// The terminal engine, xterm.js with its addons: its own chunk, loaded when the first terminal
// opens so that the first screen does not wait for it to be parsed.
export { Terminal } from "@xterm/xterm";
export { FitAddon } from "@xterm/addon-fit";
export { SearchAddon } from "@xterm/addon-search";
export { WebLinksAddon } from "@xterm/addon-web-links";
