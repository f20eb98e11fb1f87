import json
from pathlib import Path

import pytest

POLYGONS = Path(__file__).resolve().parents[1] / "data" / "polygons"


@pytest.fixture(scope="session")
def world():
    """The world's countries (Natural Earth 1:110m) as a GeoJSON FeatureCollection."""
    return json.loads((POLYGONS / "world_110m.geojson").read_text())


