"""Validates a JSON document against one of the schemas in a folder.

    python3 validate_json.py DOCUMENT SCHEMA

Every *.schema.json beside SCHEMA is known by its $id, so the schemas may
refer to each other. Exit 0 when the document is valid; otherwise the
validation error on standard error and exit 1.
"""
import json
import pathlib
import sys
import warnings

import jsonschema

warnings.simplefilter("ignore", DeprecationWarning)


def main(document_path, schema_path):
    schema_path = pathlib.Path(schema_path)
    store = {}
    for path in schema_path.parent.glob("*.schema.json"):
        known = json.loads(path.read_text())
        store[known["$id"]] = known
    schema = json.loads(schema_path.read_text())
    document = json.loads(pathlib.Path(document_path).read_text())
    resolver = jsonschema.RefResolver.from_schema(schema, store=store)
    try:
        jsonschema.validate(document, schema, resolver=resolver)
    except jsonschema.ValidationError as e:
        print(e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
