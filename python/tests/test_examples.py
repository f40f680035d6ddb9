"""The examples shipped with the project keep working."""
from pathlib import Path

from conftest import module_dir, run_python

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def test_quickstart_runs_against_a_given_file(tmp_path):
    db_file = tmp_path / "quick.quelm"
    code = f"import sys, runpy; sys.argv = ['quickstart', {str(db_file)!r}]; runpy.run_path({str(EXAMPLES / 'quickstart.py')!r}, run_name='__main__')"
    result = run_python(code, module_path=module_dir())
    out = result.stdout
    assert "registered 'books' as collection 1, schema version 1" in out
    assert "inserted 3 books in one transaction" in out
    assert 'plan: Plan: |   IndexLookup index="by_year" kind=NonUnique | ' in out
    assert "published in 1994: ['Design Patterns']" in out
    assert "SQL, before 1993, newest first: [('Introduction to Algorithms', 1990), ('The C Programming Language', 1978)]" in out
    assert "registered schema version 2 and backfilled 'in_print'" in out
    assert "still there after compaction: Introduction to Algorithms" in out
    assert db_file.exists()
