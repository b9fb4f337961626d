// The source editor: CodeMirror with the language's highlighting and indentation, and
// Ctrl+Enter (Cmd+Enter) to run.
import { EditorView, basicSetup } from 'codemirror';
import { Compartment, EditorState, Prec } from '@codemirror/state';
import { keymap } from '@codemirror/view';
import { indentWithTab } from '@codemirror/commands';
import { indentUnit } from '@codemirror/language';

// Each grammar is a chunk of its own, loaded when its language is first chosen, so the page
// does not wait for five of them. Indentation as each language's own style guide has it; Go
// indents with tabs (gofmt).
const modes = {
    python: { load: () => import('@codemirror/lang-python').then((m) => m.python()), unit: '    ' },
    java: { load: () => import('@codemirror/lang-java').then((m) => m.java()), unit: '    ' },
    c: { load: () => import('@codemirror/lang-cpp').then((m) => m.cpp()), unit: '    ' },
    cpp: { load: () => import('@codemirror/lang-cpp').then((m) => m.cpp()), unit: '    ' },
    javascript: {
        load: () => import('@codemirror/lang-javascript').then((m) => m.javascript()),
        unit: '  ',
    },
    golang: { load: () => import('@codemirror/lang-go').then((m) => m.go()), unit: '\t' },
};

export class Editor {
    constructor(parent, { onRun, label }) {
        this.languageSlot = new Compartment();
        this.view = new EditorView({
            parent,
            state: EditorState.create({
                doc: '',
                extensions: [
                    // Ahead of basicSetup's own Mod-Enter (insert blank line).
                    Prec.highest(
                        keymap.of([
                            {
                                key: 'Mod-Enter',
                                run: () => {
                                    onRun();
                                    return true;
                                },
                            },
                        ]),
                    ),
                    basicSetup,
                    keymap.of([indentWithTab]),
                    this.languageSlot.of([]),
                    EditorView.contentAttributes.of({ 'aria-label': label }),
                ],
            }),
        });
        this.language = null;
        this.setLanguage('python');
    }

    // Switches highlighting and indentation; the grammar may arrive a moment later. A language
    // without a mode of its own is edited as Python.
    async setLanguage(language) {
        const name = modes[language] ? language : 'python';
        if (name === this.language) return;
        this.language = name;
        const mode = modes[name];
        const base = [indentUnit.of(mode.unit), EditorState.tabSize.of(4)];
        this.view.dispatch({ effects: this.languageSlot.reconfigure(base) });
        const support = await mode.load();
        if (this.language === name) {
            this.view.dispatch({ effects: this.languageSlot.reconfigure([support, ...base]) });
        }
    }

    get code() {
        return this.view.state.doc.toString();
    }

    set code(text) {
        this.view.dispatch({ changes: { from: 0, to: this.view.state.doc.length, insert: text } });
    }

    focus() {
        this.view.focus();
    }
}
