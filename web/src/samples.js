// The program shown for each language until the user writes one: each reads a line, so that
// typing into the terminal is the first thing a visitor tries.
export const samples = {
    python: 'name = input("Your name? ")\nprint(f"Hello, \\033[1;32m{name}\\033[0m!")\n',
    java:
        'import java.util.Scanner;\n\npublic class Main {\n    public static void main(String[] args) {\n' +
        '        Scanner in = new Scanner(System.in);\n        System.out.println("Your name?");\n' +
        '        System.out.println("Hello, " + in.nextLine() + "!");\n    }\n}\n',
    c:
        '#include <stdio.h>\n\nint main(void) {\n    char name[100];\n    printf("Your name?\\n");\n' +
        '    if (fgets(name, sizeof name, stdin)) {\n        printf("Hello, %s", name);\n    }\n' +
        '    return 0;\n}\n',
    cpp:
        '#include <iostream>\n#include <string>\n\nint main() {\n    std::string name;\n' +
        '    std::cout << "Your name?" << std::endl;\n    std::getline(std::cin, name);\n' +
        '    std::cout << "Hello, " << name << "!" << std::endl;\n}\n',
    javascript:
        'const rl = require("readline").createInterface({ input: process.stdin });\n' +
        'console.log("Your name?");\nrl.on("line", (name) => {\n  console.log(`Hello, ${name}!`);\n' +
        '  rl.close();\n});\n',
    golang:
        'package main\n\nimport (\n\t"bufio"\n\t"fmt"\n\t"os"\n)\n\nfunc main() {\n' +
        '\tfmt.Println("Your name?")\n\tname, _ := bufio.NewReader(os.Stdin).ReadString(\'\\n\')\n' +
        '\tfmt.Printf("Hello, %s", name)\n}\n',
};

export const isSample = (code) => !code.trim() || Object.values(samples).includes(code);
