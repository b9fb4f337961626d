// Editor modes for languages that CodeMirror's own packages lack, built from the legacy modes'
// parts: PHP on the C-like tokenizer, Nim on Python's (indentation, #-comments), and Ada, awk and
// Prolog as simple rule lists (keywords, comments, strings, numbers).
import { clike } from '@codemirror/legacy-modes/mode/clike';
import { mkPython } from '@codemirror/legacy-modes/mode/python';
import { simpleMode } from '@codemirror/legacy-modes/mode/simple-mode';

const words = (text) => Object.fromEntries(text.split(' ').map((word) => [word, true]));
const wordRule = (text, token, flags = '') =>
    // The trailing \b keeps "in" from matching the start of "input".
    ({ regex: new RegExp(`(?:${text.split(' ').join('|')})\\b`, flags), token });
// Ends every rule list: a whole identifier is one step, so a keyword never matches inside one.
const identifier = { regex: /[A-Za-z_]\w*/, token: null };

export const php = clike({
    name: 'php',
    keywords: words(
        'abstract and as break callable case catch class clone const continue declare default ' +
            'do echo else elseif empty enddeclare endfor endforeach endif endswitch endwhile enum ' +
            'extends final finally fn for foreach function global goto if implements include ' +
            'include_once instanceof insteadof interface isset list match namespace new or print ' +
            'private protected public readonly require require_once return static switch throw ' +
            'trait try unset use var while xor yield',
    ),
    blockKeywords: words('catch do else elseif for foreach if switch try while'),
    defKeywords: words('class enum fn function interface namespace trait'),
    atoms: words('true false null TRUE FALSE NULL'),
    hooks: {
        $: (stream) => {
            stream.eatWhile(/\w/);
            return 'variableName.special';
        },
        '#': (stream) => {
            stream.skipToEnd();
            return 'comment';
        },
    },
});

export const nim = mkPython({
    name: 'nim',
    extra_keywords: [
        'addr',
        'bind',
        'block',
        'case',
        'cast',
        'const',
        'converter',
        'discard',
        'distinct',
        'div',
        'do',
        'end',
        'enum',
        'func',
        'iterator',
        'let',
        'macro',
        'method',
        'mixin',
        'mod',
        'object',
        'of',
        'proc',
        'ptr',
        'ref',
        'shl',
        'shr',
        'static',
        'template',
        'tuple',
        'type',
        'using',
        'var',
        'when',
        'xor',
    ],
    extra_builtins: ['echo', 'readLine', 'stdin', 'stdout', 'stderr', 'quit'],
});

export const ada = simpleMode({
    start: [
        { regex: /--.*/, token: 'comment' },
        { regex: /"(?:[^"]|"")*"/, token: 'string' },
        { regex: /'.'/, token: 'string' },
        wordRule(
            'abort abs abstract accept access aliased all and array at begin body case constant ' +
                'declare delay delta digits do else elsif end entry exception exit for function ' +
                'generic goto if in interface is limited loop mod new not null of or others out ' +
                'overriding package pragma private procedure protected raise range record rem ' +
                'renames requeue return reverse select separate some subtype synchronized tagged ' +
                'task terminate then type until use when while with xor',
            'keyword',
            'i',
        ),
        wordRule('true false', 'atom', 'i'),
        { regex: /\d[\d_]*(?:\.\d[\d_]*)?(?:e[+-]?\d+)?/i, token: 'number' },
        identifier,
    ],
    languageData: { name: 'ada', commentTokens: { line: '--' } },
});

export const awk = simpleMode({
    start: [
        { regex: /#.*/, token: 'comment' },
        { regex: /"(?:[^\\"]|\\.)*"/, token: 'string' },
        { regex: /\$(?:\w+|\d+)/, token: 'variableName.special' },
        wordRule(
            'BEGIN END BEGINFILE ENDFILE function func if else while for do break continue next ' +
                'nextfile exit return delete in getline print printf',
            'keyword',
        ),
        wordRule(
            'length substr index split sub gsub match sprintf tolower toupper int sqrt exp log ' +
                'sin cos atan2 rand srand system close fflush',
            'builtin',
        ),
        wordRule(
            'NR NF FNR FS OFS RS ORS FILENAME SUBSEP RSTART RLENGTH ENVIRON ARGC ARGV',
            'atom',
        ),
        { regex: /\d+(?:\.\d+)?(?:e[+-]?\d+)?/i, token: 'number' },
        identifier,
    ],
    languageData: { name: 'awk', commentTokens: { line: '#' } },
});

export const prolog = simpleMode({
    start: [
        { regex: /%.*/, token: 'comment' },
        { regex: /\/\*/, token: 'comment', next: 'comment' },
        { regex: /"(?:[^\\"]|\\.)*"/, token: 'string' },
        { regex: /'(?:[^\\']|\\.)*'/, token: 'string' },
        { regex: /[A-Z_]\w*/, token: 'variableName' },
        wordRule(
            'is mod rem not call halt true fail repeat findall bagof setof forall assert asserta ' +
                'assertz retract atom number var nonvar format write writeln print nl read ' +
                'read_term read_line_to_string read_term_from_atom atom_codes atom_chars ' +
                'atom_length atom_string string_concat string_chars string_codes number_codes ' +
                'split_string sub_atom length append member',
            'builtin',
        ),
        { regex: /:-|-->|\?-/, token: 'keyword' },
        { regex: /\d+(?:\.\d+)?(?:e[+-]?\d+)?/i, token: 'number' },
        identifier,
    ],
    comment: [
        { regex: /.*?\*\//, token: 'comment', next: 'start' },
        { regex: /.*/, token: 'comment' },
    ],
    languageData: {
        name: 'prolog',
        commentTokens: { line: '%', block: { open: '/*', close: '*/' } },
    },
});
