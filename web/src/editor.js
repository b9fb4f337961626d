// The source editor: CodeMirror with the language's highlighting and indentation, and
// Ctrl+Enter (Cmd+Enter) to run.
import { EditorView, basicSetup } from 'codemirror';
import { Compartment, EditorState, Prec } from '@codemirror/state';
import { keymap } from '@codemirror/view';
import { indentWithTab } from '@codemirror/commands';
import { indentUnit } from '@codemirror/language';
import { python } from '@codemirror/lang-python';
import { java } from '@codemirror/lang-java';
import { cpp } from '@codemirror/lang-cpp';
import { javascript } from '@codemirror/lang-javascript';
import { go } from '@codemirror/lang-go';

// Indentation as each language's own style guide has it; Go indents with tabs (gofmt).
const modes = {
    python: { language: python, unit: '    ' },
    java: { language: java, unit: '    ' },
    c: { language: cpp, unit: '    ' },
    cpp: { language: cpp, unit: '    ' },
    javascript: { language: javascript, unit: '  ' },
    golang: { language: go, unit: '\t' },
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
                    Prec.highest(keymap.of([{ key: 'Mod-Enter', run: () => { onRun(); return true; } }])),
                    basicSetup,
                    keymap.of([indentWithTab]),
                    this.languageSlot.of(this.modeExtensions('python')),
                    EditorView.contentAttributes.of({ 'aria-label': label }),
                ],
            }),
        });
    }

    modeExtensions(language) {
        const mode = modes[language] ?? modes.python;
        return [mode.language(), indentUnit.of(mode.unit), EditorState.tabSize.of(4)];
    }

    setLanguage(language) {
        this.view.dispatch({ effects: this.languageSlot.reconfigure(this.modeExtensions(language)) });
    }

    get code() { return this.view.state.doc.toString(); }

    set code(text) {
        this.view.dispatch({ changes: { from: 0, to: this.view.state.doc.length, insert: text } });
    }

    focus() { this.view.focus(); }
}
