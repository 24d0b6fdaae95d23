"""zentiq.dask.process_files on a LocalCluster of 2 worker processes
against `zentiq process -d` on the same files."""

import json
import os
import subprocess

import pytest
import zentiq
import zentiq.dask
from conftest import file_bytes, programme, write_pcm16
from zentiq import _wav

distributed = pytest.importorskip("distributed")
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster) as c:
        c.wait_for_workers(2, timeout=120)
        yield c


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """A dozen short files of 1, 2 and 6 channels at three rates, 16-bit and
    float; then one that is not audio and one whose name another one has."""
    d = tmp_path_factory.mktemp("batch")
    paths = []
    for i in range(12):
        channels, rate = [1, 2, 6][i % 3], [22050, 44100, 48000][i // 4]
        path = str(d / f"take{i:02d}.wav")
        writer = _wav.write_float if i % 2 else write_pcm16
        writer(path, programme(channels, rate // 2 + 1000 * i, rate, seed=i) * (1.0 + 0.5 * i), rate)
        paths.append(path)
    (d / "notes.wav").write_text("not audio")
    (d / "again").mkdir()
    twin = str(d / "again" / "take03.wav")
    write_pcm16(twin, programme(2, 8000, 44100, seed=99), 44100)
    return paths + [str(d / "notes.wav"), twin]


def test_process_files_equals_the_tool(client, files, tmp_path, tool):
    options = {"threshold_db": -8.0, "ceiling_db": -0.5}
    ours, theirs = tmp_path / "dask", tmp_path / "cli"
    reports = zentiq.dask.process_files(files, str(ours), client=client, **options)
    done = subprocess.run([tool, "process", *files, "-d", str(theirs), "--threshold", "-8", "--ceiling", "-0.5",
                           "--json", "-q"], capture_output=True, text=True, timeout=600)
    expected = json.loads(done.stdout)["files"]
    assert [r["input"] for r in reports] == files
    for got, want in zip(reports, expected):
        # The outputs lie in different folders (named in the output and in
        # messages); the rest of each report is the same.
        assert got["output"] == os.path.join(str(ours), os.path.basename(want["output"]))
        assert json.loads(json.dumps(got).replace(str(ours), "OUT")) == json.loads(
            json.dumps(want).replace(str(theirs), "OUT")), got["input"]
        if want["ok"]:
            assert file_bytes(got["output"]) == file_bytes(want["output"])
    assert [r["ok"] for r in reports] == [True] * 12 + [False, False]
    assert reports[13]["error"] == f"output {ours / 'take03.wav'} is also the output of {files[3]}"


def test_options_are_checked_before_any_task(client, files, tmp_path):
    with pytest.raises(TypeError, match="unknown option"):
        zentiq.dask.process_files(files, str(tmp_path / "o"), client=client, thresold_db=-3)
    with pytest.raises(ValueError, match="-d"):
        zentiq.dask.process_files(files, files[0], client=client)
    assert not (tmp_path / "o").exists()
