// The files sent beside the main source: the names the page offers and what it says of a name.
// The service decides; the page only warns before a run. No DOM here, so that the unit tests
// import it as it is.

const part = /^[A-Za-z0-9._-]+$/;

// What is wrong with `name` among the other files' names, or '' when nothing is: a relative
// path of letters, digits, '.', '_' and '-', its parts separated by '/'.
export function fileNameProblem(name, others) {
    if (name === '') return 'A file needs a name.';
    const parts = name.split('/');
    if (parts.some((p) => p === '' || p === '.' || p === '..' || !part.test(p))) {
        return 'A name is a relative path: letters, digits, ".", "_" and "-", parts separated by "/".';
    }
    if (others.includes(name)) return 'Another file has this name.';
    return '';
}

// A name no file has yet: "file1.txt", "file2.txt", ...
export function newFileName(others) {
    for (let i = 1; ; i++) {
        const name = `file${i}.txt`;
        if (!others.includes(name)) return name;
    }
}
