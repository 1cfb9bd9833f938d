// The UI build that CMake embeds: one page, its small entry module with the webview-client module
// beside it, the interface and the terminal code loaded on demand, one style sheet, the app icon
// and the icon font. Every asset is emitted as a file (nothing inlined) so the shell can serve and
// hash each one.
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

export default defineConfig({
  base: "./",
  resolve: {
    alias: {
      // The icon font ships in an npm package; it is served as our "Kestrune Symbols".
      "@icon-font": fileURLToPath(new URL("./node_modules/lucide-static/font/lucide.woff2", import.meta.url)),
    },
  },
  build: {
    outDir: process.env.KT_WEB_OUT_DIR || "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    // No preload links: the page's head stays as it is.
    modulePreload: false,
    sourcemap: false,
    target: "safari16",
    rollupOptions: {
      output: {
        // The shell client stays a file of its own although the entry imports it statically.
        manualChunks: (id) => (id.endsWith("/src/webview.ts") ? "webview" : undefined),
        assetFileNames: (info) => {
          const name = info.names?.[0] ?? "";
          if (name.endsWith(".woff2")) return "assets/kestrune-symbols-[hash][extname]";
          if (name.endsWith(".css")) return "assets/index-[hash][extname]";
          return "assets/[name]-[hash][extname]";
        },
      },
    },
  },
});
