"""Requests of the review panel: the project's drafts listed, written to disk or dropped."""

from app.apps.code_zov.explorer import review
from app.apps.code_zov.explorer.context import ExplorerSearchReviewHandlerContext as Context
from app.apps.code_zov.explorer.requests import (JsonObject, flag_param, project_rel_list_param,
                                                 register_explorer_request)


async def list_reviews(context: Context, params: JsonObject) -> JsonObject:
    return {"entries": await review.list_reviews(context.project_root, flag_param(params, "lightweight"))}


async def save_reviews(context: Context, params: JsonObject) -> JsonObject:
    files = project_rel_list_param(params, "files")
    result = await review.save_reviews(context.project_root, files)
    context.mark_draft_cache_dirty(context.project_root)
    await context.broadcast_review_state()
    return result


async def discard_reviews(context: Context, params: JsonObject) -> JsonObject:
    files = project_rel_list_param(params, "files")
    discarded = review.discard_drafts(context.project_root, files)
    context.mark_draft_cache_dirty(context.project_root)
    # Only the files that had a draft: an editor with edits not yet mirrored keeps them.
    await context.notify_editor_draft_cleared(discarded)
    await context.broadcast_review_state()
    return {"discarded_count": len(discarded)}


for _method, _message_type, _handler in (
        ("explorer.review.list", "review_list", list_reviews),
        ("explorer.review.save", "review_save", save_reviews),
        ("explorer.review.discard", "review_discard", discard_reviews)):
    register_explorer_request(_method, _message_type, Context, _handler)
