"""The PSD map, read back from the PNG that the command writes."""

import matplotlib
import matplotlib.image
import pytest

from conftest import write_matrix
from orvelisplot import figures, load_cells

# Counts in known cells (energy, parameter); bins of 4 x 4 channels, so each of these cells
# is alone in its bin. The colour scale runs from 1 count to the largest bin (1024) on a log
# scale, so 32 counts sit in the middle of the colour map.
CELLS = {(100, 500): 1, (2000, 3000): 1024, (3000, 1000): 32, (1000, 4065): 7, (4080, 3990): 1024}
EMPTY = [(1500, 2000), (20, 50)]  # bins away from the frame, which is drawn over the edges
BIN = 4


def pixel(image, energy, param, param_range=(30, 4006)):
    """The RGBA of the map pixel that holds (energy, parameter)."""
    left, _, _, top = figures.MAP_MARGINS
    ny = -(-(param_range[1] - param_range[0]) // BIN)
    x = left + energy // BIN
    y = top + (ny - 1) - (param - param_range[0]) // BIN  # the PNG's rows run downwards
    return image[y, x]


@pytest.fixture(scope="module")
def map_png(tmp_path_factory):
    from conftest import run_plot

    d = tmp_path_factory.mktemp("map")
    path = write_matrix(d / "m.csv", CELLS)
    status, _, stderr = run_plot("map", path, "--bin", BIN, "-o", d / "map.png")
    assert status == 0, stderr
    return matplotlib.image.imread(str(d / "map.png")), path


def test_map_size_is_one_pixel_per_bin(map_png):
    image, _ = map_png
    left, right, bottom, top = figures.MAP_MARGINS
    assert image.shape == (994 + bottom + top, 1024 + left + right, 4)  # 3976 x 4096 channels


@pytest.mark.parametrize(
    "cell, level",
    [((100, 500), 0.0), ((2000, 3000), 1.0), ((3000, 1000), 0.5), ((4080, 3990), 1.0)],
)
def test_map_colours_at_known_cells(map_png, cell, level):
    image, _ = map_png
    expected = matplotlib.colormaps[figures.CMAP](level)
    assert pixel(image, *cell) == pytest.approx(expected, abs=2 / 255)


def test_map_empty_bins_and_pileup_column_stay_blank(map_png):
    image, _ = map_png
    for cell in EMPTY + [(1000, 3990)]:  # nor is the pile-up cell drawn near the top
        assert pixel(image, *cell) == pytest.approx((1, 1, 1, 1), abs=1 / 255)


def test_map_legend_and_title(map_png):
    _, path = map_png
    fig, _ = figures.map_figure(load_cells(path), path, bins=BIN)
    ax = fig.axes[0]
    assert ax.get_title(loc="left") == f"m.csv: {sum(CELLS.values())} counts"
    legend = [t.get_text() for t in ax.get_legend().get_texts()]
    assert "pile-up (column 4065, not shown): 7 counts" in legend
    assert ax.get_xlabel() == "energy (ADC channels)"
    assert "ADC channels" in ax.get_ylabel()
    assert fig.axes[1].get_ylabel() == "counts per bin"


def test_map_default_bins_give_about_1000_pixels_each_way(tmp_path):
    path = write_matrix(tmp_path / "m.csv", CELLS)
    fig, image = figures.map_figure(load_cells(path), path)
    assert image.shape == (994, 1024)
    fig, image = figures.map_figure(load_cells(path), path, energy=(0, 1000), param=(400, 1400))
    assert image.shape == (1000, 1000)
    _, tall = figures.map_figure(load_cells(path), path, energy=(0, 1000))
    assert tall.shape == (994, 1000)  # bins of 1 energy channel x 4 parameter channels
    assert image.sum() == 1  # only the cell (100, 500) lies inside
    assert image[500 - 400, 100] == 1


def test_map_with_ranges_and_bin(tmp_path, plot):
    path = write_matrix(tmp_path / "m.csv", CELLS)
    status, _, stderr = plot("map", path, "--energy", "0:200", "--param", "400:600", "--bin", "2", "-o", tmp_path / "z.png")
    assert status == 0, stderr
    image = matplotlib.image.imread(str(tmp_path / "z.png"))
    left, right, bottom, top = figures.MAP_MARGINS
    assert image.shape[:2] == (100 + bottom + top, 100 + left + right)
    # The only cell inside, 1 count, the only bin: the colour scale runs from 1 to 10 then.
    x, y = left + 100 // 2, top + 99 - (500 - 400) // 2
    assert image[y, x] == pytest.approx(matplotlib.colormaps[figures.CMAP](0.0), abs=2 / 255)
