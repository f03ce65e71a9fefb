# docker-compose as one executable file: the Debian package's compose modules
# travel inside this zip archive. compose opens its JSON schemas by file path
# and resolves their references by file URL, neither of which a zip can
# serve, so the schemas are read through the zip loader and handed to the
# reference resolver up front.
import json
import pkgutil
import sys
from urllib.parse import urljoin

import compose.config.validation as validation


def load_jsonschema(version):
    name = "config_schema_v1" if version == validation.V1 else "compose_spec"
    return json.loads(pkgutil.get_data("compose.config", name + ".json"))


class SchemaResolver(validation.RefResolver):
    def __init__(self, base_uri, referrer, *args, **kwargs):
        super().__init__(base_uri, referrer, *args, **kwargs)
        self.store[urljoin(base_uri, referrer.get("id", ""))] = referrer


validation.load_jsonschema = load_jsonschema
validation.RefResolver = SchemaResolver

from compose.cli.main import main  # noqa: E402  (after the schema loading is in place)

sys.argv[0] = "docker-compose"
sys.exit(main())
