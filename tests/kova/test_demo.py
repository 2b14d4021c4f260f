"""The demo runs end to end and writes its four pictures and its page."""
import importlib.util
import pathlib

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "demo.py"


def test_demo_writes_four_pictures_and_a_page(tmp_path, capsys):
    spec = importlib.util.spec_from_file_location("kova_demo", DEMO)
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    paths = demo.main(tmp_path)
    pictures = ["networks.png", "points.png", "difference.png", "trajectories.png"]
    assert [p.name for p in paths] == [*pictures, "network.html"]
    assert "<title>Network space of 24 units (8 codes, undirected)</title>" in paths[-1].read_text(encoding="utf-8")
    for path in paths[:4]:
        assert path.stat().st_size > 10_000 and path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    out = capsys.readouterr().out
    assert "<kova.Network: 24 units, 8 codes, 28 undirected connections, 465 lines>" in out
    assert "correlation of GMR1 with the score" in out
    assert "focal lines in all" in out and "kova-lines" in paths[-1].read_text(encoding="utf-8")
