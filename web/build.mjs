// Builds the playground page into OUT_DIR: index.html, and app.js + app.css bundled by esbuild
// from src/main.js (CodeMirror, xterm.js and the page's own code and styles).
//   node web/build.mjs OUT_DIR
import { copyFile, mkdir, rm } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
if (!out) {
    console.error('usage: node web/build.mjs OUT_DIR');
    process.exit(2);
}

// Without web/'s packages the rest of the build goes on: the service then has no page to serve
// at /playground/, and the browser test fails for want of it.
let esbuild;
try {
    esbuild = await import('esbuild');
} catch {
    await rm(out, { recursive: true, force: true }); // no stale page either
    console.warn(
        'warning: web/node_modules is missing (scripts/setup.sh runs npm ci there): ' +
            'the playground page is not built',
    );
    process.exit(0);
}

await rm(out, { recursive: true, force: true });
await mkdir(out, { recursive: true });
await esbuild.build({
    entryPoints: { app: path.join(here, 'src/main.js') },
    bundle: true,
    minify: true,
    format: 'esm',
    splitting: true, // the language grammars load on demand
    chunkNames: 'chunks/[name]-[hash]',
    target: ['es2020', 'chrome100', 'firefox100', 'safari15'],
    outdir: out,
    logLevel: 'warning',
    legalComments: 'linked',
});
await copyFile(path.join(here, 'index.html'), path.join(out, 'index.html'));
