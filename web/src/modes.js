// The editor modes that the service's language rows name (their "editorMode"): for each, how to
// load its grammar and how the language indents. Each grammar is a chunk of its own, loaded when
// a language that uses it is first chosen, so the page waits for none of them. A name without a
// mode here is edited as plain text: an operator's new row needs no rebuild of the page.
import { StreamLanguage } from '@codemirror/language';

// A mode ported from CodeMirror 5 (a stream parser), `name` of the module's exports.
const stream = (load, name) => () => load().then((m) => StreamLanguage.define(m[name]));

// Indentation as each language's own style guide or most common usage has it; Go indents with
// tabs (gofmt), Ada with three spaces (its style guide).
const four = '    ';
const two = '  ';
const modes = {
    python: { load: () => import('@codemirror/lang-python').then((m) => m.python()), unit: four },
    java: { load: () => import('@codemirror/lang-java').then((m) => m.java()), unit: four },
    c: { load: () => import('@codemirror/lang-cpp').then((m) => m.cpp()), unit: four },
    cpp: { load: () => import('@codemirror/lang-cpp').then((m) => m.cpp()), unit: four },
    javascript: {
        load: () => import('@codemirror/lang-javascript').then((m) => m.javascript()),
        unit: two,
    },
    typescript: {
        load: () =>
            import('@codemirror/lang-javascript').then((m) => m.javascript({ typescript: true })),
        unit: two,
    },
    go: { load: () => import('@codemirror/lang-go').then((m) => m.go()), unit: '\t' },
    rust: { load: stream(() => import('@codemirror/legacy-modes/mode/rust'), 'rust'), unit: four },
    ruby: { load: stream(() => import('@codemirror/legacy-modes/mode/ruby'), 'ruby'), unit: two },
    // Elixir's blocks and literals read as Ruby's (do ... end, #-comments, :atoms).
    elixir: { load: stream(() => import('@codemirror/legacy-modes/mode/ruby'), 'ruby'), unit: two },
    crystal: {
        load: stream(() => import('@codemirror/legacy-modes/mode/crystal'), 'crystal'),
        unit: two,
    },
    php: { load: stream(() => import('./extra-modes.js'), 'php'), unit: four },
    shell: {
        load: stream(() => import('@codemirror/legacy-modes/mode/shell'), 'shell'),
        unit: two,
    },
    lua: { load: stream(() => import('@codemirror/legacy-modes/mode/lua'), 'lua'), unit: two },
    perl: { load: stream(() => import('@codemirror/legacy-modes/mode/perl'), 'perl'), unit: four },
    // Raku keeps Perl's sigils, comments and quoting.
    raku: { load: stream(() => import('@codemirror/legacy-modes/mode/perl'), 'perl'), unit: four },
    haskell: {
        load: stream(() => import('@codemirror/legacy-modes/mode/haskell'), 'haskell'),
        unit: two,
    },
    r: { load: stream(() => import('@codemirror/legacy-modes/mode/r'), 'r'), unit: two },
    csharp: {
        load: stream(() => import('@codemirror/legacy-modes/mode/clike'), 'csharp'),
        unit: four,
    },
    kotlin: {
        load: stream(() => import('@codemirror/legacy-modes/mode/clike'), 'kotlin'),
        unit: four,
    },
    scala: {
        load: stream(() => import('@codemirror/legacy-modes/mode/clike'), 'scala'),
        unit: two,
    },
    groovy: {
        load: stream(() => import('@codemirror/legacy-modes/mode/groovy'), 'groovy'),
        unit: four,
    },
    d: { load: stream(() => import('@codemirror/legacy-modes/mode/d'), 'd'), unit: four },
    ocaml: {
        load: stream(() => import('@codemirror/legacy-modes/mode/mllike'), 'oCaml'),
        unit: two,
    },
    fortran: {
        load: stream(() => import('@codemirror/legacy-modes/mode/fortran'), 'fortran'),
        unit: four,
    },
    pascal: {
        load: stream(() => import('@codemirror/legacy-modes/mode/pascal'), 'pascal'),
        unit: two,
    },
    erlang: {
        load: stream(() => import('@codemirror/legacy-modes/mode/erlang'), 'erlang'),
        unit: four,
    },
    clojure: {
        load: stream(() => import('@codemirror/legacy-modes/mode/clojure'), 'clojure'),
        unit: two,
    },
    commonlisp: {
        load: stream(() => import('@codemirror/legacy-modes/mode/commonlisp'), 'commonLisp'),
        unit: two,
    },
    scheme: {
        load: stream(() => import('@codemirror/legacy-modes/mode/scheme'), 'scheme'),
        unit: two,
    },
    racket: {
        load: stream(() => import('@codemirror/legacy-modes/mode/scheme'), 'scheme'),
        unit: two,
    },
    cobol: {
        load: stream(() => import('@codemirror/legacy-modes/mode/cobol'), 'cobol'),
        unit: four,
    },
    tcl: { load: stream(() => import('@codemirror/legacy-modes/mode/tcl'), 'tcl'), unit: four },
    forth: {
        load: stream(() => import('@codemirror/legacy-modes/mode/forth'), 'forth'),
        unit: two,
    },
    nim: { load: stream(() => import('./extra-modes.js'), 'nim'), unit: two },
    ada: { load: stream(() => import('./extra-modes.js'), 'ada'), unit: '   ' },
    prolog: { load: stream(() => import('./extra-modes.js'), 'prolog'), unit: four },
    awk: { load: stream(() => import('./extra-modes.js'), 'awk'), unit: four },
};

const plainText = { load: null, unit: four };

// The mode of `name`, in any case ("oCaml" is "ocaml"): `load()` resolves to the editor
// extension of its grammar, `unit` is one level of indentation. For an unknown name (or none)
// `load` is null: plain text.
export function editorMode(name) {
    const key = String(name).toLowerCase();
    return Object.hasOwn(modes, key) ? modes[key] : plainText;
}

// Every name with a mode of its own.
export const modeNames = Object.keys(modes);
