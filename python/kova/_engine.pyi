# The compiled module (src/engine/): its functions are typed as Any here, so the package's
# calls into it are not checked against the binding's signatures.
from typing import Any

def __getattr__(name: str) -> Any: ...
