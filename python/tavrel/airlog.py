"""The runner's air log (--air-log FILE) as records.

The file is JSON Lines: a header record carrying "schema": 1, then one record
a line: a transmission with the outcome at every board, or a radio's change
of state. The runner writes it as the run goes; a last line still being
written is left for the next read.
"""

import json
from typing import Any, Dict, List, Optional

SCHEMA = 1


class AirLogError(ValueError):
    """The file is not an air log this reader knows."""


class AirLog(list):
    """The records after the header, in the file's order (each a dict);
    `header` is the header record."""

    def __init__(self, header: Dict[str, Any], records: List[Dict[str, Any]]):
        super().__init__(records)
        self.header = header

    def of_type(self, kind: str) -> List[Dict[str, Any]]:
        """The records whose "type" is `kind`."""
        return [r for r in self if r.get("type") == kind]


def parse_air_log(text: str, source: str = "the air log") -> AirLog:
    lines = text.split("\n")
    # Without its line ending the last line may be half written.
    complete = lines[:-1]
    header: Optional[Dict[str, Any]] = None
    records: List[Dict[str, Any]] = []
    for number, line in enumerate(complete, start=1):
        if not line.strip():
            continue
        try:
            record = json.loads(line)
        except json.JSONDecodeError as error:
            raise AirLogError(f"{source}:{number}: not JSON: {error.msg}") from None
        if not isinstance(record, dict):
            raise AirLogError(f"{source}:{number}: a record is a JSON object")
        if header is None:
            if record.get("schema") != SCHEMA:
                raise AirLogError(f"{source}:{number}: the header has schema "
                                  f"{record.get('schema')!r}; this reader knows {SCHEMA}")
            header = record
        else:
            records.append(record)
    if header is None:
        raise AirLogError(f"{source}: no header record")
    return AirLog(header, records)


def read_air_log(path: str) -> AirLog:
    with open(path, encoding="utf-8") as f:
        return parse_air_log(f.read(), str(path))
