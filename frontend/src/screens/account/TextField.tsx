// A labelled text field of the account forms: its value is the form's state, each input
// hands the new text to `onValue`.

export function TextField(props: {
  label: string;
  testId: string;
  value: string;
  onValue: (text: string) => void;
  type?: "password" | "email";
  autocomplete?: string;
}) {
  return (
    <label>
      {props.label}
      <input
        data-testid={props.testId}
        type={props.type}
        value={props.value}
        autocomplete={props.autocomplete ?? "off"}
        onInput={(e) => props.onValue(e.currentTarget.value)}
      />
    </label>
  );
}
