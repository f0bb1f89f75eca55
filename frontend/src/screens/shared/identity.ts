// Who answers on the native side: the program's name, version and identifier.
import { invoke } from "../../native/shell";

export type Identity = { name: string; version: string; identifier: string };

export async function readIdentity(): Promise<Identity> {
  const [name, version, identifier] = await Promise.all([
    invoke<string>("plugin:app|name"),
    invoke<string>("plugin:app|version"),
    invoke<string>("plugin:app|identifier"),
  ]);
  return { name, version, identifier };
}
