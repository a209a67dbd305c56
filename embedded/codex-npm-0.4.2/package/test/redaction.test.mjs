import path from "node:path";
import { describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { redactionTests } from "../../../test-harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const SCRIPT = path.join(here, "..", "dist", "index.mjs");
const CURSOR = path.join(here, "..", "..", "..", "cursor-a65bd2b", "cursor-observability-plugin-a65bd2b752f785c2cc76911b82011d958b4d0411", "dist", "index.mjs");

describe("codex recorder redaction", () => redactionTests(test, SCRIPT, CURSOR));
