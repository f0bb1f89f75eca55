// A scripted native side for the screens' flows: every call is recorded with its
// arguments; an answer is a value, a function of the arguments, or a thrown error text.
export function scriptedCommands(answers = {}) {
  const calls = [];
  const commands = new Proxy(
    {},
    {
      get: (_target, name) => async (args) => {
        calls.push(args === undefined ? [name] : [name, args]);
        const answer = answers[name];
        if (answer instanceof Refusal) throw answer.text;
        return typeof answer === "function" ? answer(args) : answer ?? null;
      },
    },
  );
  return { commands, calls, names: () => calls.map(([name]) => name) };
}

export class Refusal {
  constructor(text) {
    this.text = text;
  }
}
export const refuse = (text) => new Refusal(text);
