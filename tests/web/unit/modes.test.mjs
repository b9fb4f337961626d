// The editor modes (web/src/modes.js): every mode name the language rows may carry loads a
// grammar that highlights that language's own words, indents in the language's style, and a
// name without a mode is plain text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { editorMode, modeNames } from '../../../web/src/modes.js';

// The page's own copies of CodeMirror's packages (web/node_modules; this folder has none), the
// ones modes.js imports: grammars and highlighter then share one set of highlighting tags.
async function fromWeb(name) {
    const root = new URL(`../../../web/node_modules/${name}/`, import.meta.url);
    const { module } = JSON.parse(await readFile(new URL('package.json', root), 'utf8'));
    return import(new URL(module, root).href);
}
const { EditorState } = await fromWeb('@codemirror/state');
const { ensureSyntaxTree } = await fromWeb('@codemirror/language');
const { highlightTree, tagHighlighter, tags } = await fromWeb('@lezer/highlight');

// The kinds of word the cases below look for, each as the page's highlight style tells it apart
// (a builtin is a "standard" name).
const highlighter = tagHighlighter([
    { tag: tags.keyword, class: 'keyword' },
    { tag: tags.standard(tags.name), class: 'builtin' },
    { tag: tags.comment, class: 'comment' },
    { tag: tags.string, class: 'string' },
]);

// [mode, a line of the language, a word in it, the kind it is highlighted as]
const cases = [
    ['python', 'def main(): pass', 'def', 'keyword'],
    ['java', 'public class Main {}', 'class', 'keyword'],
    ['c', 'int main(void) { return 0; }', 'return', 'keyword'],
    ['cpp', 'namespace app {}', 'namespace', 'keyword'],
    ['javascript', 'const x = 1;', 'const', 'keyword'],
    ['typescript', 'interface Named { name: string }', 'interface', 'keyword'],
    ['go', 'func main() {}', 'func', 'keyword'],
    ['rust', 'fn main() {}', 'fn', 'keyword'],
    ['ruby', 'def greet; end', 'def', 'keyword'],
    ['elixir', 'defmodule Hello do end', 'do', 'keyword'],
    ['crystal', 'def greet; end', 'def', 'keyword'],
    ['php', '$name = trim(fgets(STDIN)); # read', '# read', 'comment'],
    ['shell', 'if true; then echo hi; fi', 'then', 'keyword'],
    ['lua', 'local name = io.read()', 'local', 'keyword'],
    ['perl', 'chomp(my $name = <STDIN>);', 'chomp', 'keyword'],
    ['raku', 'my $name = $*IN.get; say $name if $name;', 'if', 'keyword'],
    ['haskell', 'main = do line <- getLine', 'do', 'keyword'],
    ['r', 'f <- function(x) x', 'function', 'keyword'],
    ['csharp', 'using System;', 'using', 'keyword'],
    ['kotlin', 'fun main() {}', 'fun', 'keyword'],
    ['scala', 'object Main extends App', 'object', 'keyword'],
    ['groovy', 'def name = 1', 'def', 'keyword'],
    ['d', 'import std.stdio;', 'import', 'keyword'],
    ['ocaml', 'let () = print_endline "hi"', 'let', 'keyword'],
    ['fortran', 'program hello', 'program', 'keyword'],
    ['pascal', 'begin writeln end.', 'begin', 'keyword'],
    ['erlang', 'main(_) -> case x of _ -> ok end.', 'case', 'keyword'],
    ['clojure', '(defn greet [name] name)', 'defn', 'keyword'],
    ['commonlisp', '(defun greet (name) name) ; hi', '; hi', 'comment'],
    ['scheme', '(define (greet name) name)', 'define', 'builtin'],
    ['racket', '(define (greet name) name)', 'define', 'builtin'],
    ['cobol', '       PROCEDURE DIVISION.', 'PROCEDURE', 'keyword'],
    ['tcl', 'proc greet {name} {}', 'proc', 'keyword'],
    ['forth', ': greet ." hi" ;', '." hi"', 'string'],
    ['nim', 'proc greet(name: string) = echo name', 'proc', 'keyword'],
    ['ada', 'procedure Main is begin null; end Main;', 'begin', 'keyword'],
    ['prolog', 'main :- read_term(X, []), write(X). % hi', '% hi', 'comment'],
    ['awk', 'BEGIN { getline name; print name }', 'getline', 'keyword'],
];

// The classes of each highlighted stretch of `text` under `support`, keyed by its text.
function highlighted(support, text) {
    const state = EditorState.create({ doc: text, extensions: [support] });
    const tree = ensureSyntaxTree(state, text.length, 5000);
    assert.ok(tree, 'parsed in time');
    const found = new Map();
    highlightTree(tree, highlighter, (from, to, classes) => {
        found.set(text.slice(from, to), classes);
    });
    return found;
}

test('every mode name has a case below', () => {
    assert.deepEqual(cases.map(([mode]) => mode).sort(), [...modeNames].sort());
});

for (const [mode, text, word, wanted] of cases) {
    test(`${mode}: "${word}" is a ${wanted}`, async () => {
        const support = await editorMode(mode).load();
        const classes = highlighted(support, text).get(word) ?? '';
        assert.ok(classes.split(' ').includes(wanted), `${word} has "${classes}"`);
    });
}

test('a keyword inside a longer name is not highlighted', async () => {
    for (const mode of ['ada', 'awk', 'prolog']) {
        const found = highlighted(await editorMode(mode).load(), 'Main this xend obegin');
        for (const word of ['in', 'is', 'end', 'begin'])
            assert.equal(found.get(word), undefined, `${mode}: ${word}`);
    }
});

const units = [
    ['go', '\t'],
    ['python', '    '],
    ['javascript', '  '],
    ['ruby', '  '],
    ['ada', '   '],
];
for (const [mode, unit] of units) {
    test(`${mode} indents with ${JSON.stringify(unit)}`, () =>
        assert.equal(editorMode(mode).unit, unit));
}

test('a name is looked up in any case', () => {
    assert.equal(editorMode('oCaml'), editorMode('ocaml'));
    assert.equal(editorMode('commonLisp'), editorMode('commonlisp'));
    assert.equal(editorMode('Go').unit, '\t');
});

for (const name of ['', 'brainfuck', 'toString', '__proto__', 'Constructor']) {
    test(`${JSON.stringify(name)} is plain text`, () => {
        assert.deepEqual(editorMode(name), { load: null, unit: '    ' });
    });
}
